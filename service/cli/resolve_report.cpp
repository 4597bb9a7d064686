/*
 * Reports the physical route first and only then does the lookup, so the route line is printed
 * even when the lookup is slow or fails. The DNS servers are those of the interface the default
 * route names.
 */
#include <fmt/format.h>

#include "common/format.h"
#include "service/cli/resolve.h"

namespace veltrune {

void resolveReport(PlatformSystem& sys, const std::string& server,
                   const std::function<void(const std::string& line)>& print) {
  DefaultRoute route = sys.defaultRoute();
  std::vector<std::string> dns = sys.physicalDNS(route.ifname);
  print(fmt::format("default route: gateway={} interface={} dns={}\n", route.gateway, route.ifname,
                    listText(dns)));

  auto found = sys.Resolve(server);
  std::vector<std::string> addrs;
  if (found) {
    for (const IPAddr& a : *found) addrs.push_back(a.text());
  }
  // A failed lookup leaves the address list empty and puts its error text in the last place.
  print(fmt::format("{} -> {} {}\n", server, listText(addrs),
                    found ? std::string("<nil>") : found.error().text()));
}

}  // namespace veltrune
