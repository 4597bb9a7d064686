// Threads: any thread may run commands at once. spawnMu_ guards nothing but the moment between
// creating a run's pipes and starting its child: a child started by another thread in that
// moment would inherit our pipe ends (they are not yet close-on-exec) and hold the output pipe
// open until it ends. It is held for no waiting or reading; no other lock is taken inside it.
//
// The output is read on the caller's thread in short polls, so the time limit is checked on
// the given clock between them (a test's manual clock moves it without real waiting).
#include "service/net/sh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/netaddr.h"
#include "common/unique_fd.h"
#include "service/net/spawn_attributes.h"

extern char** environ;

namespace veltrune {
namespace {

constexpr std::size_t maxInput = 16 * 1024;

std::mutex spawnMu_;

// A pipe whose two ends close on exec; the child gets its end through a dup2 action, which
// clears the flag on the copy only.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

std::string errnoText(int err) { return std::strerror(err); }

// Puts all of input into the pipe before the child starts, so feeding it can neither block nor
// raise SIGPIPE when the child ends without reading.
bool prefill(int writeFd, std::string_view input) {
  if (input.size() > maxInput) return false;
  if (::fcntl(writeFd, F_SETFL, O_NONBLOCK) != 0) return false;
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(writeFd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the child's output until it closes or the deadline on clock passes; false on timeout.
bool readUntil(int fd, std::string& output, Clock& clock, TimePoint deadline) {
  using namespace std::chrono;
  char buf[4096];
  for (;;) {
    auto left = deadline - clock.now();
    if (left <= Duration::zero()) return false;
    // Short polls, so a manual clock's advance is seen soon.
    auto wait = std::min<Duration>(left, milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(ceil<milliseconds>(wait).count()));
    if (n < 0 && errno != EINTR) return true;
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return true;
    output.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "exit status unknown";
}

CommandRun runCommand(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input, const ToolLimit& limit) {
  Clock& clock = *limit.clock;
  TimePoint deadline = clock.now() + limit.limit;
  SpawnAttributes attr(SpawnGroup::OwnGroup);
  if (!attr.ok()) return {"", "start " + program + ": spawn attributes"};
  UniqueFd outRead, outWrite, inRead, inWrite;
  pid_t pid = 0;
  {
    std::lock_guard lock(spawnMu_);
    if (!makePipe(outRead, outWrite) || !makePipe(inRead, inWrite)) {
      return {"", "pipe: " + errnoText(errno)};
    }
    if (!prefill(inWrite.get(), input)) {
      return {"", input.size() > maxInput ? "input too large" : "pipe: " + errnoText(errno)};
    }
    inWrite.reset();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int err = ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return {"", "start " + program + ": " + errnoText(err)};
    outWrite.reset();
    inRead.reset();
  }

  std::string output;
  bool finished = readUntil(outRead.get(), output, clock, deadline);
  outRead.reset();

  // A tool that closed its output but goes on running is held to the same limit.
  int status = 0;
  pid_t waited = 0;
  while (finished) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited > 0 || (waited < 0 && errno != EINTR)) break;
    if (clock.now() >= deadline) {
      finished = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!finished) {
    ::kill(-pid, SIGKILL);  // the whole group: a child of the tool may hold the pipe open
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }

  CommandRun run;
  run.output = std::string(trimSpace(output));
  if (!finished) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.limit).count();
    run.failure = "timed out after " + std::to_string(seconds) + "s";
  } else if (waited < 0) {
    run.failure = "wait: " + errnoText(errno);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.failure = describeStatus(status);
  }
  return run;
}

ShOutput sh(const std::string& program, const std::vector<std::string>& args) {
  CommandRun run = runCommand(program, args);
  ShOutput out{run.output, {}};
  if (!run.ok()) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    auto slash = program.rfind('/');
    std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    out.result = fail(base + " " + joined + ": " + run.failure + " " + run.output);
  }
  return out;
}

}  // namespace veltrune
