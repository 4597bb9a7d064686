/*
 * Starts the service in a fresh temporary folder and lets a test watch, signal and reap it.
 * start() prepares arguments and environment, forks, and with --dev returns only once the socket
 * exists. status_ ties the methods together: it stays empty until wait() reaps the child, and
 * signals, /proc reads and the destructor check it first, because the kernel may give a reaped pid
 * to another process.
 */
#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"

extern char** environ;

namespace veltrune::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

// A file that cannot be opened reads as an empty string, so log() can be polled before the log
// exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a "Name:   value kB" line of /proc/PID/status, or 0.
long procStatus(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a longer name from matching; strtol skips the blanks and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

Expected<std::unique_ptr<DaemonProcess>> DaemonProcess::start() { return start(Options{}); }

bool DaemonProcess::isolated() { return ::geteuid() == 0; }

Expected<std::unique_ptr<DaemonProcess>> DaemonProcess::start(Options opts) {
  std::string tmpl = (fs::temp_directory_path() / "veltrune-daemon-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  std::string dir = tmpl;
  bool root = ::geteuid() == 0;
  // mkdtemp creates the folder with mode 0700, so the child, running as another user, could not
  // enter it while root owns it.
  if (root && ::chown(dir.c_str(), nobody, nobody) != 0) {
    fs::remove_all(dir);
    return fail(std::string("chown: ") + std::strerror(errno));
  }

  if (opts.prepare) opts.prepare(dir);
  // What prepare left belongs to root as well. lchown changes a symbolic link itself, not its
  // target, which may lie outside the folder.
  if (root) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (::lchown(e.path().c_str(), nobody, nobody) != 0) {
        fs::remove_all(dir);
        return fail(std::string("chown: ") + std::strerror(errno));
      }
    }
  }

  std::vector<std::string> args = {VELTRUNE_SERVICE_PATH, "--daemon"};
  if (opts.withDev) args.insert(args.end(), {"--dev", dir});
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, so neither vector may change from here
  // to execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string outPath = dir + "/output";
  // The descriptor itself closes at execve; the copies dup2 makes on 1 and 2 do not carry the flag
  // and stay open.
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (root) {
      // Needs root, so it comes before the change of user; for the same reason the groups are
      // dropped before setuid.
      if (::unshare(CLONE_NEWNET) != 0) _exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        _exit(126);
      }
    }
    // After the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would trigger no signal; a changed parent pid
    // reveals that.
    if (::getppid() != parent) _exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  if (out >= 0) ::close(out);
  if (pid < 0) {
    fs::remove_all(dir);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  // From here p owns the child and the folder, so an early return below kills the one and removes
  // the other.
  std::unique_ptr<DaemonProcess> p(new DaemonProcess(dir, pid));
  if (!opts.withDev) return p;
  // Ready once the socket is there (or the program ended).
  auto end = std::chrono::steady_clock::now() + 20s;
  struct stat st {};
  while (::stat(p->socket().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    // wait(0ms) polls once without blocking, so a child that exits early ends the loop at once
    // instead of after 20 s.
    if (p->wait(0ms) || std::chrono::steady_clock::now() >= end) {
      std::string what = p->status_ ? "exit status " + std::to_string(*p->status_) : "no socket";
      return fail("the service did not start (" + what + "):\n" + p->output() + p->log());
    }
    std::this_thread::sleep_for(10ms);
  }
  return p;
}

DaemonProcess::~DaemonProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DaemonProcess::log() const { return readAll(dir_ + "/service.log"); }
std::string DaemonProcess::output() const { return readAll(dir_ + "/output"); }

bool DaemonProcess::waitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

// Exit code 3 is returned as 3, death by SIGKILL as 128 + 9 = 137, and a passed limit as an empty
// optional. Once known, the status is kept and returned at once by later calls.
std::optional<int> DaemonProcess::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::optional<int> DaemonProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (!status_) ::kill(pid_, sig);
  return wait(limit);
}

Result DaemonProcess::stopCleanly() {
  std::optional<int> status = stop();
  // An empty optional never equals 0, so a service still running at the limit counts as a failure
  // too.
  if (status == 0) return {};
  std::string what = status ? "exit status " + std::to_string(*status) : "still running";
  return fail("the service did not stop cleanly (" + what + "):\n" + output());
}

int DaemonProcess::threads() const {
  return status_ ? 0 : static_cast<int>(procStatus(pid_, "Threads"));
}

long DaemonProcess::residentKiB() const { return status_ ? 0 : procStatus(pid_, "VmRSS"); }

int DaemonProcess::openFiles() const {
  if (status_) return 0;
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace veltrune::testing
