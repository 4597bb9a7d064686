// The System of the platform the program runs on, with the operations that the modes call on
// the concrete object besides those of System: crash clean-up, the physical-network resolver,
// the physical default route and its DNS servers, and the network watch.
//
//   auto sys = newSystem(bypass);      // per platform: the Linux or the macOS implementation
//   sys->CleanStale();
//   tunnel.resolve = [&](const std::string& s) { return sys->Resolve(s); };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"
#include "service/net/system.h"

namespace veltrune {

struct DefaultRoute {
  std::string gateway;  // empty for a link-layer (interface) route
  std::string ifname;   // empty when there is no physical default route
};

class PlatformSystem : public System {
 public:
  // Probe mode: change nothing in the machine's configuration (EnsureHostRoute adds no route).
  virtual void setDry(bool dry) = 0;
  // Removes what a crashed earlier process left behind (host and bypass routes, DNS).
  virtual void CleanStale() = 0;
  // Looks name up through the physical network's DNS servers, falling back to the system
  // resolver. Returns IPv4 addresses.
  virtual Expected<std::vector<IPAddr>> Resolve(const std::string& name) = 0;
  // The physical default route, skipping tunnel interfaces (ours and other VPNs').
  virtual DefaultRoute defaultRoute() = 0;
  // The IPv4 DNS servers the system uses on the physical interface ifname.
  virtual std::vector<std::string> physicalDNS(const std::string& ifname) = 0;
  // Starts watching the physical network; onChange runs (on the watcher's thread) after each
  // settled change of gateway, interface or address. Returns at once; called once per process.
  virtual void watchNetwork(std::function<void()> onChange) = 0;
};

// Creates the System of this platform with the prefixes kept outside the tunnel.
std::unique_ptr<PlatformSystem> newSystem(std::vector<Prefix> bypass);

}  // namespace veltrune
