/*
 * Starts the vtpd server as a child process and exchanges lines of text with it over a socket pair
 * that serves as its stdin and stdout. start() prepares a folder with the users file, forks, and
 * takes the port from the first line the server prints. From then on command() sends a line and
 * readLine() returns the next one, with mu_ held so that commands from several threads do not mix.
 * The server's stderr goes to a log file in the folder, where the recorded requests are found as
 * well.
 */
#include "tests/support/vtpd_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/test_certs.h"

namespace veltrune::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

nlohmann::json failure(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

}  // namespace

Expected<std::unique_ptr<VtpdProcess>> VtpdProcess::start(Options opts) {
  auto certs = TestCerts::get();
  if (!certs) return std::unexpected(certs.error());

  std::string tmpl = (fs::temp_directory_path() / "vtpd-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  std::string dir = tmpl;
  {
    // The inner block closes the stream, so the users are on disk before the server is started.
    std::ofstream users(dir + "/users");
    for (const auto& u : opts.users) users << u << "\n";
  }

  std::vector<std::string> args = {VELTRUNE_VTPD_PATH,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--cert",
                                   certs->certFile(opts.cert),
                                   "--key",
                                   certs->keyFile(opts.cert),
                                   "--users",
                                   dir + "/users",
                                   "--record-dir",
                                   dir + "/requests"};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int sv[2];
  // Both ends close on exec, but the dup2 copies on 0 and 1 do not, so the server keeps just
  // those. The parent closes sv[1] too, which lets recv return 0 once the server has exited.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
    fs::remove_all(dir);
    return fail(std::string("socketpair: ") + std::strerror(errno));
  }
  int logFd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The server dies with the test process, whatever way the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    if (logFd >= 0) dup2(logFd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(sv[1]);
  if (logFd >= 0) ::close(logFd);
  if (pid < 0) {
    ::close(sv[0]);
    fs::remove_all(dir);
    return fail(std::string("fork: ") + std::strerror(errno));
  }

  // The object now owns the process, the socket and the folder, so the failure return below cleans
  // up through the destructor.
  std::unique_ptr<VtpdProcess> p(new VtpdProcess(dir, pid, sv[0]));
  auto line = p->readLine(20s);
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  if (!line || !line->starts_with(prefix)) {
    return fail(
        fmt::format("vtpd did not start: {}\n{}", line ? *line : line.error().text(), p->log()));
  }
  auto digits = std::string_view(*line).substr(prefix.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), p->port_);
  return p;
}

Expected<std::unique_ptr<VtpdProcess>> VtpdProcess::start() { return start(Options{}); }

VtpdProcess::VtpdProcess(std::string dir, pid_t pid, int control)
    : dir_(std::move(dir)), pid_(pid), control_(control) {}

VtpdProcess::~VtpdProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(control_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void VtpdProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // 0 keeps a second stop() and the destructor from signalling a pid that has been reaped and may
  // belong to another process.
  pid_ = 0;
}

// The deadline is fixed at the start, so partial data does not extend it. Bytes after the newline
// stay in input_ for the next call: "a\nb" returns "a" and keeps "b".
Expected<std::string> VtpdProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = input_.find('\n'); nl != std::string::npos) {
      std::string line = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("vtpd did not answer in time");
    pollfd pfd{control_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    // Covers a poll that timed out and one interrupted by a signal; the loop then works out the
    // remaining time again.
    if (n <= 0) continue;
    char buf[4096];
    auto got = ::recv(control_, buf, sizeof buf, 0);
    if (got == 0) return fail("vtpd has exited");
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    input_.append(buf, static_cast<std::size_t>(got));
  }
}

nlohmann::json VtpdProcess::command(std::string_view line, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  std::string out = std::string(line) + "\n";
  // MSG_NOSIGNAL makes a write to an exited server fail here instead of ending the test process
  // with SIGPIPE.
  if (::send(control_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return failure("vtpd is not running");
  }
  auto answer = readLine(timeout);
  if (!answer) return failure(answer.error().text());
  // With exceptions off, bad input gives a discarded value that the next line can check.
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded()) return failure("vtpd answered with something that is not JSON: " + *answer);
  return j;
}

nlohmann::json VtpdProcess::commandJson(const nlohmann::json& cmd,
                                        std::chrono::milliseconds timeout) {
  // dump() without an indent escapes newlines inside strings, so the command stays on one line as
  // the channel requires.
  return command(cmd.dump(), timeout);
}

std::string VtpdProcess::log() const {
  std::ifstream in(dir_ + "/log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool VtpdProcess::waitLog(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> VtpdProcess::request(int n) const {
  std::ifstream in(fmt::format("{}/requests/request-{:04}.http", dir_, n), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int VtpdProcess::requestCount() const {
  // Counts up from request-0001.http and stops at the first number without a file.
  int n = 0;
  while (fs::exists(fmt::format("{}/requests/request-{:04}.http", dir_, n + 1))) ++n;
  return n;
}

}  // namespace veltrune::testing
