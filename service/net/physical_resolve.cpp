/*
 * Asks the DNS servers of the default route's interface first, then falls through to the system
 * resolver when the route, interface index, server list or answer is missing or the lookup fails.
 * A direct failure is only logged, so the error a caller sees is the system resolver's. Successful
 * answers from both paths pass through plainIPv4s.
 */
#include "service/net/physical_resolve.h"

#include <net/if.h>

#include "service/log/log.h"
#include "service/net/dns_lookup.h"
#include "service/net/system_lookup.h"

namespace veltrune {
namespace {

std::vector<IPAddr> plainIPv4s(const std::vector<IPAddr>& addrs) {
  std::vector<IPAddr> out;
  // Addresses for which unmap() yields nothing are dropped; the others keep their order,
  // duplicates included.
  for (const auto& a : addrs) {
    if (auto v4 = a.unmap()) out.push_back(*v4);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Expected<std::vector<IPAddr>> resolveThroughPhysicalNetwork(PlatformSystem& sys,
                                                            const std::string& name,
                                                            const PhysicalLookup& how) {
  // The default route never names a tunnel interface; an interface the system does not know
  // (or none) leaves only the system resolver.
  DefaultRoute route = sys.defaultRoute();
  unsigned ifindex = route.ifname.empty() ? 0 : ::if_nametoindex(route.ifname.c_str());
  if (ifindex != 0) {
    auto servers = sys.physicalDNS(route.ifname);
    if (!servers.empty()) {
      DirectLookup direct;
      direct.servers = servers;
      direct.port = how.port;
      // Captures by reference: how, route and ifindex all outlive direct, which holds this
      // callback and ends with the block.
      direct.prepareSocket = [&](int fd) { return how.bind(fd, route.ifname, ifindex); };
      auto found = lookupDirect(name, direct);
      if (found && !found->empty()) return plainIPv4s(*found);
      Logf("resolve via {} ({}): {}", route.ifname, join(servers, ","),
           found ? std::string("<nil>") : found.error().text());
    }
  }
  auto found = lookupSystem(name, how.systemLimit);
  if (!found) return found;
  return plainIPv4s(*found);
}

}  // namespace veltrune
