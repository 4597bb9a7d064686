// Looking the server's name up through the physical network's own DNS servers, asked from
// sockets bound to the physical interface: while a tunnel is up or half torn down, the system
// resolver may point at the tunnel's servers, which cannot be reached without it. Only when
// that path fails (with one log line) does the system resolver answer.
//
//   PhysicalLookup how{.bind = bindToInterface};
//   auto addrs = resolveThroughPhysicalNetwork(sys, "vpn.example.net", how);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "service/net/platform_system.h"

namespace veltrune {

struct PhysicalLookup {
  // Binds a query socket to the physical interface before it connects (IP_BOUND_IF on macOS,
  // SO_BINDTODEVICE on Linux); false refuses the socket.
  std::function<bool(int fd, const std::string& ifname, unsigned ifindex)> bind;
  uint16_t port = 53;  // tests point this at a server on loopback
  Duration systemLimit = std::chrono::seconds(5);
};

// The IPv4 addresses of name: through sys's physical default route and that interface's DNS
// servers when there are both, else (or when that finds nothing) from the system resolver.
// IPv4-mapped addresses come back as plain IPv4.
Expected<std::vector<IPAddr>> resolveThroughPhysicalNetwork(PlatformSystem& sys,
                                                            const std::string& name,
                                                            const PhysicalLookup& how);

}  // namespace veltrune
