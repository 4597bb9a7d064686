#include "service/net/host_routes.h"

#include "service/log/log.h"
#include "service/net/route_state.h"

namespace veltrune {

HostRoutes::HostRoutes(std::unique_ptr<const RouteCommands> commands, CommandRunner run,
                       std::string stateFile, std::vector<Prefix> bypass)
    : commands_(std::move(commands)),
      run_(std::move(run)),
      stateFile_(std::move(stateFile)),
      bypass_(std::move(bypass)) {}

void HostRoutes::Ensure(const IPAddr& server, const std::function<DefaultRoute()>& physicalRoute) {
  if (dry_) return;
  DefaultRoute via = physicalRoute();
  if (via.ifname.empty()) return;

  std::lock_guard lock(mu_);
  if (hostSet_ && hostDst_ == server && hostVia_.gateway == via.gateway &&
      hostVia_.ifname == via.ifname) {
    return;
  }
  removeLocked();

  // Each route is listed in the state file before it is added, so that a process killed at any
  // moment leaves nothing in the kernel that the next start's CleanStale does not know of. A
  // bypass route that turns out to be the machine's own comes off the list again at once.
  const std::string host = server.text();
  std::vector<Prefix> bypassAdded;
  (void)writeRouteState(stateFile_, server, bypassAdded);
  // An existing route to the server (from a crashed run, say) makes the add fail; changing it
  // then points it where it belongs.
  auto added = run(commands_->add(RouteKind::Host, host, via));
  if (!added.result && !run(commands_->change(host, via)).result) {
    removeRouteState(stateFile_);
    Logf("host route {} failed: {}", host, added.result.error());
    return;
  }
  for (const auto& p : bypass_) {
    bypassAdded.push_back(p);
    (void)writeRouteState(stateFile_, server, bypassAdded);
    if (auto r = run(commands_->add(RouteKind::Net, p.text(), via)).result; !r) {
      bypassAdded.pop_back();
      (void)writeRouteState(stateFile_, server, bypassAdded);
      Logf("bypass route {} not added: {}", p.text(), r.error());
    }
  }

  hostSet_ = true;
  hostDst_ = server;
  hostVia_ = via;
  bypassAdded_ = std::move(bypassAdded);
  Logf("host route {} via {} {}", host, via.gateway, via.ifname);
}

void HostRoutes::removeLocked() {
  if (!hostSet_) return;
  (void)run(commands_->remove(RouteKind::Host, hostDst_.text()));
  for (const auto& p : bypassAdded_) (void)run(commands_->remove(RouteKind::Net, p.text()));
  hostSet_ = false;
  bypassAdded_.clear();
  removeRouteState(stateFile_);
}

void HostRoutes::Remove() {
  std::lock_guard lock(mu_);
  removeLocked();
}

void HostRoutes::CleanStale() {
  auto routes = readRouteState(stateFile_);
  if (!routes) return;
  for (const auto& r : *routes) {
    if (auto kind = parseRouteKind(r.kind)) (void)run(commands_->remove(*kind, r.target));
  }
  removeRouteState(stateFile_);
}

}  // namespace veltrune
