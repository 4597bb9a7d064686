/*
 * Runs an update in the background and undoes its preparations when it fails. startInstall claims
 * the install under d.mu and hands a copy of the update record to a detached thread running
 * install. That thread notes the app's window state, detaches the tunnel and saves its session
 * before runInstaller starts the package, because a successful install ends this process during
 * that call. The code after runInstaller is therefore the failure path: it removes both notes,
 * resumes the session and only then clears Installing.
 */
#include "service/update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/secure_wipe.h"
#include "common/unique_fd.h"
#include "service/daemon/resume_file.h"
#include "service/log/log.h"
#include "service/net/sh.h"
#include "service/net/spawn_attributes.h"
#include "service/update/sha256_file.h"

extern char** environ;

namespace veltrune {
namespace {

using namespace std::chrono_literals;

constexpr Duration installDelay = 2s;  // lets the app see "installing" and quit first
constexpr Duration installerLimit = 300s;
constexpr Duration relaunchRecent = 20s;

// Starts argv as the leader of a new session, so that it outlives this process, with its
// output going to logFd.
Expected<pid_t> spawnInstaller(const std::vector<std::string>& argv, int logFd) {
  if (argv.empty()) return fail(std::strerror(ENOENT));
  SpawnAttributes attr(SpawnGroup::NewSession);
  if (!attr.ok()) return fail("spawn attributes");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The dup2 copies are not close-on-exec, so the output stays open in the installer although
  // logFd itself was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&files, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, logFd, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH, so
  // argv[0] must be a path.
  int err = posix_spawn(&pid, args[0], &files, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return fail(std::strerror(err));
  return pid;
}

void writeRelaunch(const std::string& path, const std::string& mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;  // ignored: the note only helps whoever restarts the app
  const std::string line = mode + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace

Result startInstall(Daemon& d) {
  UpdateState copy;
  {
    std::lock_guard lock(d.mu);
    if (!d.upd.Ready) return fail("ยังไม่มีรุ่นใหม่ให้ติดตั้ง");
    if (d.upd.Installing) return fail("กำลังติดตั้งรุ่นใหม่อยู่แล้ว");
    // Set under the same lock as the test above, so two callers cannot both start an install.
    d.upd.Installing = true;
    d.attempted = d.upd.Version;
    copy = d.upd;
  }
  std::thread(install, std::ref(d), std::move(copy)).detach();
  return {};
}

void install(Daemon& d, UpdateState u) {
  // Nothing sets this, so the wait below is a plain delay measured on d.clock.
  OneShot never;
  waitFor(d.clock, never, d.clock.now() + installDelay);

  std::string mode;
  {
    std::lock_guard lock(d.mu);
    // An app seen 19 s ago leaves a note, one seen exactly 20 s ago does not, and an unset uiSeen
    // gives none either.
    if (d.uiSeen != TimePoint{} && d.clock.now() - d.uiSeen < relaunchRecent) {
      mode = d.uiVisible ? "visible" : "hidden";
    }
  }
  // An old note goes first: writeRelaunch opens with O_EXCL and would give up on an existing file.
  const std::string relaunch = d.updateDir + "/relaunch";
  ::unlink(relaunch.c_str());
  if (!mode.empty()) writeRelaunch(relaunch, mode);

  DetachResult kept = d.t.Detach();
  if (kept.ok) (void)saveResume(d.updateDir, kept.server, kept.user, kept.token, d.clock);
  Logf("installing update {} (connected={} relaunch={})", u.Version, kept.ok, mode);

  const Error failure = runInstaller(d, u);
  Logf("update failed: {}", failure);
  ::unlink(relaunch.c_str());
  ::unlink((d.updateDir + "/" + resumeFileName).c_str());
  if (kept.ok) {
    if (Result r = d.t.Resume(kept.server, kept.user, kept.token); !r)
      Logf("resume: {}", r.error());
  }
  // Wiped only now because Resume above still needs the token.
  secureWipe(kept.token);
  std::lock_guard lock(d.mu);
  d.upd.Installing = false;
  d.upd.Error = "install: " + failure.text();
}

Error runInstaller(Daemon& d, const UpdateState& u) {
  if (u.sha.empty() || sha256File(u.file) != u.sha) return Error("ไฟล์อัปเดตไม่ถูกต้อง");

  const std::string logPath =
      (std::filesystem::path(d.paths.logFile).parent_path() / "update.log").string();
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log) return Error("open " + logPath + ": " + std::strerror(errno));

  auto pid = spawnInstaller(d.installer.command(u.file, u.Version, logPath), log.get());
  if (!pid) return Error("เริ่มติดตั้งไม่สำเร็จ: " + pid.error().text());
  Logf("update {} started (pid {})", u.Version, *pid);

  // The exit is awaited on a thread of its own so that this wait can end at the limit; the
  // queue outlives this call for a waiter that reports late.
  struct Exit {
    int status = 0;
    int err = 0;
  };
  auto exited = std::make_shared<BoundedQueue<Exit>>(1);
  std::thread([p = *pid, exited] {
    Exit e;
    // A signal can interrupt waitpid, so EINTR retries; other errors are passed on in err.
    while (::waitpid(p, &e.status, 0) < 0) {
      if (errno != EINTR) {
        e.err = errno;
        break;
      }
    }
    exited->tryPush(e);
  }).detach();
  if (!waitFor(d.clock, *exited, d.clock.now() + installerLimit)) {
    return Error("ตัวติดตั้งใช้เวลานานเกินไป");  // the installer keeps running
  }
  const Exit e = *exited->tryPop();
  if (e.err != 0) return Error(std::string("ตัวติดตั้งทำงานไม่สำเร็จ: ") + std::strerror(e.err));
  // An exit code of 1 fails the second test; death by a signal fails the first, where WEXITSTATUS
  // would mean nothing.
  if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0) {
    return Error("ตัวติดตั้งทำงานไม่สำเร็จ: " + describeStatus(e.status));
  }
  // Exit code 0 still counts as a failure, since this process is alive to see it.
  return Error("ตัวติดตั้งจบแล้วแต่ service ยังเป็นรุ่นเดิม");
}

}  // namespace veltrune
