// Threads: the main thread (start-up, the wait for a signal, the shutdown), the signal thread
// (signal_queue.h), the control socket's loop and workers (control_socket.h), the stop thread
// below, the network watch's threads and the tunnel's own. The stop thread takes the
// "disconnect" requests that the workers post in stopTunnel, so a reply never waits for the
// tunnel and repeated requests cost no threads.
#include "service/daemon/run_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/buildinfo.h"
#include "common/secure_wipe.h"
#include "service/cli/signal_queue.h"
#include "service/daemon/control_protocol.h"
#include "service/daemon/control_socket.h"
#include "service/daemon/daemon_paths.h"
#include "service/daemon/resume_file.h"
#include "service/engine/nudge_target.h"
#include "service/engine/tunnel.h"
#include "service/log/log.h"
#include "service/net/platform_system.h"
#include "service/update/update_check.h"
#include "service/update/update_loop.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

constexpr Duration stopLimit = 8s;

// mkdir -p with mode 0700 for every folder it creates, then 0700 for dir also if it existed.
Result makePrivateDir(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    std::string parent = dir.substr(0, at);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("mkdir " + parent + ": " + std::strerror(errno));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("mkdir " + dir + ": " + std::strerror(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail("chmod " + dir + ": " + std::strerror(errno));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void shutDown(Daemon& d) {
  Logf("service stop");
  std::string marker = d.updateDir + "/keep-session";
  if (fileExists(marker)) {
    ::unlink(marker.c_str());
    DetachResult kept = d.t.Detach();
    if (kept.ok) {
      (void)saveResume(d.updateDir, kept.server, kept.user, kept.token, d.clock);
      Logf("session of {} kept for resume", kept.user);
    }
    secureWipe(kept.token);
  } else {
    d.t.Stop(stopLimit);
  }
}

}  // namespace

int runDaemon(const Options& opts) {
  DaemonPaths paths;
  if (!opts.dev.empty()) {
    paths = devDaemonPaths(opts.dev);
  } else if (::geteuid() != 0) {
    std::fprintf(stderr, "%s\n", needRootMessage());
    return 1;
  } else {
    paths = systemDaemonPaths();
  }

  // Before any other thread exists (the others inherit the mask).
  BoundedQueue<int>& signals = subscribeSignals({SIGTERM, SIGINT}, 2);

  if (auto r = LogTo(paths.logFile); !r) LogToStderr();
  // The network watch runs on this System until the process ends, so it is never destroyed.
  PlatformSystem& sys = *newSystem({}).release();
  Logf("service {} start ({})", build::version, sys.OSDescription());
  // What a crashed run left in routes and DNS goes before anything touches the network.
  sys.CleanStale();

  auto tunnel = std::make_unique<Tunnel>(sys);
  tunnel->resolve = [&sys](const std::string& server) { return sys.Resolve(server); };
  Daemon d(*tunnel, paths.dataDir + "/update", paths, realClock());

  if (auto r = makePrivateDir(d.updateDir); !r) Logf("update folder: {}", r.error());
  // A marker left from an earlier stop must not keep the session at this one's.
  ::unlink((d.updateDir + "/keep-session").c_str());
  if (KeptSession kept = takeResume(d.updateDir, d.clock); kept.valid) {
    Logf("resume session of {} after update", kept.user);
    if (auto r = d.t.Resume(kept.server, kept.user, kept.token); !r) {
      Logf("resume: {}", r.error());
    }
  }
  cleanUpdateDir(d.updateDir, d.installer);

  auto nudge = std::make_shared<NudgeTarget>(*tunnel);
  sys.watchNetwork([nudge] { nudge->nudge(); });

  OneShot updatesDone;
  std::thread updates([&d, &updatesDone] { updateLoop(d, updatesDone); });

  OneShot quitting;
  std::thread stopper([&d, &quitting] {
    for (;;) {
      if (d.stopTunnel.tryTake()) {
        d.t.Stop(stopLimit);
        continue;
      }
      if (quitting.isSet()) return;
      waitAny(d.clock, {&d.stopTunnel, &quitting});
    }
  });

  // The socket comes last: once it exists, every thread that serves its requests runs.
  auto sock = ControlSocket::serve(
      paths.socket, [&d](std::span<const char> line) { return encodeReply(handle(d, line)); });
  if (!sock) {
    Logf("socket: {}", sock.error());
    updatesDone.set();
    updates.join();
    quitting.set();
    stopper.join();
    nudge->clear();
    return 1;
  }

  (void)signals.pop();
  updatesDone.set();  // no check or automatic install starts during the stop
  updates.join();
  shutDown(d);
  sock->reset();
  ::unlink(paths.socket.c_str());
  quitting.set();
  stopper.join();
  nudge->clear();
  return 0;
}

}  // namespace veltrune
