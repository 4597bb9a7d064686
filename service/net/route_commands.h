// The routes pinned through the physical gateway (the server's host route, the bypass
// prefixes), as each platform's routing tool spells them. The bookkeeping around them
// (host_routes.h) is written once against this table; each platform supplies one.
//
//   ToolCommand c = commands.add(RouteKind::Host, "203.0.113.10", {"192.168.1.1", "en0"});
//   run(c.program, c.args);   // route -n add -host 203.0.113.10 192.168.1.1
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/platform_system.h"

namespace veltrune {

enum class RouteKind { Host, Net };

// "host" or "net", the words of the route state file.
std::string_view routeKindWord(RouteKind kind);
std::optional<RouteKind> parseRouteKind(std::string_view word);

struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
};

class RouteCommands {
 public:
  virtual ~RouteCommands() = default;
  // Adds a route to target (an address or a prefix in CIDR notation) through the physical
  // default route: its gateway, or straight into its interface when the gateway is empty.
  virtual ToolCommand add(RouteKind kind, const std::string& target,
                          const DefaultRoute& via) const = 0;
  // Points an existing host route through the physical default route instead.
  virtual ToolCommand change(const std::string& host, const DefaultRoute& via) const = 0;
  // Deletes the route to target.
  virtual ToolCommand remove(RouteKind kind, const std::string& target) const = 0;
};

}  // namespace veltrune
