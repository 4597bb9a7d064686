// Reading the physical default route from the iproute2 tool's routing table text, and which
// links are tunnels from its detailed link list.
//
//   auto tunnels = parseTunnelLinks(sh(ip, {"-d", "-o", "link", "show"}).output);
//   auto r = parseIpDefaultRoute(sh(ip, {"-4", "route", "show", "default"}).output,
//                                [&](std::string_view dev) { return tunnels.contains(dev); });
//   // "default via 192.0.2.1 dev eth0 ..." -> gateway "192.0.2.1", interface "eth0"
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "service/net/platform_system.h"

namespace veltrune {

// The prefix that the kernel names our tunnel interfaces with ("vt0", "vt1", ...).
inline constexpr std::string_view tunNamePrefix = "vt";

// The names of the tunnel links, ours or another VPN's, in the output of "ip -d -o link show":
// TUN and TAP devices, WireGuard links, and point-to-point links without a hardware address.
// Decided by what the kernel says the link is, never by its name.
std::set<std::string, std::less<>> parseTunnelLinks(std::string_view links);

// The default route with the lowest metric whose link is up and not a tunnel (isTunnel). The
// gateway is empty for a route straight into an interface (no "via"). A multipath route
// contributes its first next hop. Empty when there is none.
DefaultRoute parseIpDefaultRoute(std::string_view table,
                                 const std::function<bool(std::string_view ifname)>& isTunnel);

}  // namespace veltrune
