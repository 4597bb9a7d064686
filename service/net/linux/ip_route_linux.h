// Reading the physical default route from the iproute2 tool's routing table text.
//
//   auto r = parseIpDefaultRoute(sh(ip, {"-4", "route", "show", "default"}).output);
//   // "default via 192.0.2.1 dev eth0 ..." -> gateway "192.0.2.1", interface "eth0"
#pragma once

#include <string_view>

#include "service/net/platform_system.h"

namespace veltrune {

// The prefix that the kernel names our tunnel interfaces with ("vt0", "vt1", ...).
inline constexpr std::string_view tunNamePrefix = "vt";

// True for a tunnel interface, ours or another VPN's (vt*, tun*, tap*, wg*, utun*): such an
// interface never counts as the physical network.
bool isTunnelInterface(std::string_view ifname);

// The default route with the lowest metric that leaves through a physical interface and whose
// link is up. The gateway is empty for a route straight into an interface (no "via"). A
// multipath route contributes its first next hop. Empty when there is none.
DefaultRoute parseIpDefaultRoute(std::string_view table);

}  // namespace veltrune
