// Reads back what the service logged during a test: the first LogCapture of the process adds
// a log file under the temporary directory as a sink; each capture sees the lines written
// after it was made, without their time prefix.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/log/log.h"

namespace veltrune::testing {

class LogCapture {
 public:
  LogCapture() : start_(std::filesystem::file_size(path())) {}

  std::vector<std::string> lines() const {
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      constexpr std::size_t prefix = 24;  // "2026-03-01 09:05:07.042 "
      out.push_back(line.size() >= prefix ? line.substr(prefix) : line);
    }
    return out;
  }

  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  int count(const std::string& line) const {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

 private:
  static const std::string& path() {
    static const std::string p = [] {
      auto file = std::filesystem::temp_directory_path() /
                  ("veltrune-engine-test-" + std::to_string(::getpid()) + ".log");
      std::filesystem::remove(file);
      (void)LogTo(file.string());
      return file.string();
    }();
    return p;
  }

  std::uintmax_t start_;
};

}  // namespace veltrune::testing
