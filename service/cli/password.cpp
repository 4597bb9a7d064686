#include "service/cli/password.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/secure_wipe.h"
#include "common/unique_fd.h"
#include "service/log/log.h"

extern char** environ;

namespace veltrune {

namespace {

// Runs /bin/stty with one argument on the terminal tty; its outcome does not matter.
void stty(int tty, const char* arg) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, tty, STDIN_FILENO);
  char prog[] = "/bin/stty";
  std::string argument = arg;
  char* argv[] = {prog, argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Room for a typed password before the line has to grow (and leave a copy behind).
constexpr std::size_t typedRoom = 1024;

// Appends n bytes at p to a string that holds a secret. When the string must grow, the new
// storage is made here and the old one wiped, instead of letting the string reallocate and
// release its old storage with the secret still in it.
void appendSecret(std::string& s, const char* p, std::size_t n) {
  if (s.size() + n > s.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(2 * s.capacity(), s.size() + n));
    bigger.append(s);
    secureWipe(s);
    s.swap(bigger);  // bigger now owns the old, wiped storage
  }
  s.append(p, n);
}

void askOnTerminal(std::string& line) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) fatal("ไม่มีหน้าจอให้ถามรหัสผ่าน ใช้ --pass-file แทน");
  writeAll(tty.get(), "Password: ");
  stty(tty.get(), "-echo");
  line.reserve(typedRoom);
  char c = 0;
  for (;;) {
    ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    appendSecret(line, &c, 1);
    if (c == '\n') break;
  }
  secureWipe(&c, sizeof c);
  stty(tty.get(), "echo");
  writeAll(tty.get(), "\n");
}

void readPassFile(const std::string& path, std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fatal("open {}: {}", path, std::strerror(errno));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      secureWipe(content);
      secureWipe(buf, sizeof buf);
      fatal("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    appendSecret(content, buf, static_cast<std::size_t>(n));
  }
  secureWipe(buf, sizeof buf);
}

}  // namespace

void stripLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

std::string password(const Options& opts) {
  // One object from the first byte to the caller: a single named result is built in the
  // caller's place, where a moved copy could leave a short password behind.
  std::string pass;
  if (opts.passFile.empty()) {
    askOnTerminal(pass);
  } else {
    readPassFile(opts.passFile, pass);
  }
  stripLineEnds(pass);
  return pass;
}

}  // namespace veltrune
