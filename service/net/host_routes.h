// The routes that keep the VPN server (and the bypass prefixes) on the physical network while
// the tunnel's routes cover everything else: one host route to the server through the
// physical default route, the bypass routes beside it, and the route state file that lets the
// next start delete them after a crash. Written once; each platform supplies its commands.
//
//   HostRoutes routes(std::make_unique<DarwinRouteCommands>(...), sh, "/var/run/veltrune.routes",
//                     bypass);
//   routes.CleanStale();                                  // at start
//   routes.Ensure(server, [&] { return defaultRoute(); });  // before every dial
//   routes.Remove();                                      // when the tunnel ends
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/netaddr.h"
#include "service/net/platform_system.h"
#include "service/net/route_commands.h"
#include "service/net/sh.h"

namespace veltrune {

// Threads: the engine's threads call Ensure and Remove, the service calls CleanStale before any
// tunnel exists. mu_ guards every field below it and is held while the route commands of
// Ensure and Remove run, so a Remove that comes during an Ensure waits and then removes exactly
// what was installed. No other lock is taken under it. dry_ is atomic.
class HostRoutes {
 public:
  HostRoutes(std::unique_ptr<const RouteCommands> commands, CommandRunner run,
             std::string stateFile, std::vector<Prefix> bypass);

  // Probe mode: Ensure changes nothing (and does not even look at the routing table).
  void setDry(bool dry) { dry_ = dry; }

  // Pins the host route to server (and the bypass routes) through the route physicalRoute
  // finds, unless they are in place through that very route already; what was pinned before
  // goes first. Nothing happens without a physical route. Failures are logged.
  void Ensure(const IPAddr& server, const std::function<DefaultRoute()>& physicalRoute);
  // Deletes what Ensure pinned, and the state file; nothing when nothing is pinned.
  void Remove();
  // Deletes what the state file of an earlier process lists, then the file.
  void CleanStale();

 private:
  void removeLocked();
  ShOutput run(const ToolCommand& c) { return run_(c.program, c.args); }

  const std::unique_ptr<const RouteCommands> commands_;
  const CommandRunner run_;
  const std::string stateFile_;
  const std::vector<Prefix> bypass_;
  std::atomic<bool> dry_ = false;

  std::mutex mu_;
  bool hostSet_ = false;
  IPAddr hostDst_;
  DefaultRoute hostVia_;
  // Only the bypass routes that were really added: one whose prefix the kernel had already (the
  // connected LAN route, say) is the machine's own and is never deleted.
  std::vector<Prefix> bypassAdded_;
};

}  // namespace veltrune
