// Reads back what the code under test writes to the service log. The first capture adds a log
// file in the temporary folder as a sink for the rest of the process; each capture sees only
// the lines written after it was made, without their time prefix.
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
  LogCapture() : start_(size()) {}

  std::vector<std::string> lines() const {
    std::ifstream in(file().path, std::ios::binary);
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
  struct SinkFile {
    std::filesystem::path path;
    SinkFile()
        : path(std::filesystem::temp_directory_path() /
               ("veltrune-test-log-" + std::to_string(::getpid()))) {
      if (!LogTo(path.string())) std::abort();
    }
    ~SinkFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const SinkFile& file() {
    static SinkFile f;
    return f;
  }
  static std::uintmax_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(file().path, ec);
    return ec ? 0 : n;
  }

  std::uintmax_t start_;
};

}  // namespace veltrune::testing
