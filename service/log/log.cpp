#include "service/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

namespace veltrune {
namespace {

constexpr std::uintmax_t rotateAbove = 1048576;

// The sink list: only ever grows; guarded by sinkMu, which also serialises the writes.
std::mutex sinkMu;
std::vector<int> sinks;  // file descriptors

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // dropped: the log never fails its callers
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates dir and its missing parents with mode 0755. Directories that exist already keep
// their permissions (the log may live in a shared directory such as /tmp). Failures are left
// to the open that follows.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
}

}  // namespace

std::string logTimePrefix(int64_t unixMillis) {
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(unixMillis % 1000));
}

void logLine(std::string_view message) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string line = logTimePrefix(ms);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(sinkMu);
  for (int fd : sinks) writeAll(fd, line);
}

Result LogTo(const std::string& path) {
  namespace fs = std::filesystem;
  std::lock_guard lock(sinkMu);
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) makeDirs(p.parent_path());
  if (auto size = fs::file_size(p, ec); !ec && size > rotateAbove) {
    fs::rename(p, fs::path(path + ".1"), ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  sinks.push_back(fd);
  return {};
}

void LogToStderr() {
  std::lock_guard lock(sinkMu);
  sinks.push_back(STDERR_FILENO);
}

void fatalLine(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  std::_Exit(1);
}

}  // namespace veltrune
