// Reading the physical default route from the iproute2 tool's routing table text, and which
// links are tunnels from its detailed link list.
//
//   auto links = parseLinks(sh(ip, {"-d", "-o", "link", "show"}).output);
//   auto r = parseIpDefaultRoute(sh(ip, {"-4", "route", "show", "default"}).output,
//                                [&](std::string_view dev) { return isTunnelLink(dev, links, own);
//                                });
//   // "default via 192.0.2.1 dev eth0 ..." -> gateway "192.0.2.1", interface "eth0"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/platform_system.h"

namespace veltrune {

// The prefix that the kernel names our tunnel interfaces with ("vt0", "vt1", ...).
inline constexpr std::string_view tunNamePrefix = "vt";

// One link of "ip -d -o link show": its interface index, its name, and whether the kernel says
// it is a tunnel (a TUN or TAP device, a WireGuard link, or a point-to-point link without a
// hardware address) -- decided by what the link is, never by its name.
struct LinkInfo {
  unsigned index = 0;
  std::string name;
  bool tunnel = false;
};
std::vector<LinkInfo> parseLinks(std::string_view links);

// A TUN device this process opened: the name it was given and its interface index (0 when
// unknown). The index stays when the device is renamed; a name can pass to another link.
struct OwnDevice {
  std::string name;
  unsigned index = 0;
};

// Whether a default route through ifname goes into a tunnel: the link list says the link is
// one, or it is one of ours, known by its index where both indexes are known and else by its
// exact name.
bool isTunnelLink(std::string_view ifname, const std::vector<LinkInfo>& links,
                  const std::vector<OwnDevice>& own);

// The default route with the lowest metric whose link is up and not a tunnel (isTunnel). The
// gateway is empty for a route straight into an interface (no "via"). A multipath route
// contributes its first next hop. Empty when there is none.
DefaultRoute parseIpDefaultRoute(std::string_view table,
                                 const std::function<bool(std::string_view ifname)>& isTunnel);

}  // namespace veltrune
