#include "service/cli/password.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::string askOnTerminal() {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) fatal("ไม่มีหน้าจอให้ถามรหัสผ่าน ใช้ --pass-file แทน");
  writeAll(tty, "Password: ");
  stty(tty, "-echo");
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  stty(tty, "echo");
  writeAll(tty, "\n");
  ::close(tty);
  return stripLineEnds(std::move(line));
}

}  // namespace

std::string stripLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string password(const Options& opts) {
  if (opts.passFile.empty()) return askOnTerminal();
  int fd = ::open(opts.passFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal("open {}: {}", opts.passFile, std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("read {}: {}", opts.passFile, std::strerror(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return stripLineEnds(std::move(content));
}

}  // namespace veltrune
