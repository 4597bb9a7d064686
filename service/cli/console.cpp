// Threads: the main thread (this file: set-up, then the console loop), the signal thread (see
// signal_queue.h), the tunnel's threads and the network watcher's threads. The watcher reaches
// the tunnel only through a NudgeTarget (nudge_target.h).
#include "service/cli/console.h"

#include <unistd.h>

#include <csignal>
#include <memory>

#include "common/buildinfo.h"
#include "common/secure_wipe.h"
#include "service/cli/console_loop.h"
#include "service/cli/password.h"
#include "service/cli/prefix_list.h"
#include "service/cli/signal_queue.h"
#include "service/engine/nudge_target.h"
#include "service/engine/tunnel.h"
#include "service/log/log.h"
#include "service/net/platform_system.h"

namespace veltrune {
namespace {

class TunnelConsole final : public ConsoleTunnel {
 public:
  explicit TunnelConsole(Tunnel& t) : t_(t) {}
  void Stop(Duration timeout) override { t_.Stop(timeout); }
  void DropConnection() override { t_.DropConnection(); }
  void Nudge() override { t_.Nudge(); }
  veltrune::Status Status() override { return t_.Status(); }
  bool Active() override { return t_.Active(); }

 private:
  Tunnel& t_;
};

}  // namespace

int runConsole(const Options& opts) {
  if (::geteuid() != 0) fatal("ต้องรันด้วย sudo");
  if (opts.user.empty()) fatal("--user is required");
  LogToStderr();
  if (!opts.log.empty()) {
    if (auto r = LogTo(opts.log); !r) fatal("{}", r.error());
  }
  std::string pass = password(opts);
  // Both lists are checked before anything in the machine is touched.
  std::vector<Prefix> bypass = prefixes(opts.bypass);
  std::vector<Prefix> routes = prefixes(opts.routes);

  // Before any other thread exists (the System's and the tunnel's inherit the mask).
  BoundedQueue<int>& signals = subscribeSignals({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}, 4);

  // The network watch runs on this System until the process ends, so it is never destroyed.
  PlatformSystem& sys = *newSystem(std::move(bypass)).release();
  sys.CleanStale();

  Tunnel tunnel(sys);
  tunnel.resolve = [&sys](const std::string& server) { return sys.Resolve(server); };
  for (const Prefix& p : routes) tunnel.routeOverride.push_back(p.text());

  Logf("Veltrune {} ({}) console: {} as {}", build::version, sys.OSDescription(), opts.server,
       opts.user);

  auto target = std::make_shared<NudgeTarget>(tunnel);
  sys.watchNetwork([target] { target->nudge(); });

  Result started = tunnel.Start(opts.server, opts.user, pass);
  secureWipe(pass);
  if (!started) fatal("{}", started.error());

  TunnelConsole control(tunnel);
  int status = runConsoleLoop(control, signals, opts.forDuration, realClock());
  target->clear();
  return status;
}

}  // namespace veltrune
