// The pinned routes as macOS's route tool spells them:
//   route -n add -host 203.0.113.10 192.168.1.1       (or "-interface en0" without a gateway)
//   route -n change -host 203.0.113.10 192.168.1.1
//   route -n delete -net 192.168.50.0/24
#pragma once

#include <string>

#include "service/net/route_commands.h"

namespace veltrune {

class DarwinRouteCommands final : public RouteCommands {
 public:
  explicit DarwinRouteCommands(std::string route) : route_(std::move(route)) {}

  ToolCommand add(RouteKind kind, const std::string& target,
                  const DefaultRoute& via) const override;
  ToolCommand change(const std::string& host, const DefaultRoute& via) const override;
  ToolCommand remove(RouteKind kind, const std::string& target) const override;

 private:
  std::string route_;  // the route tool
};

}  // namespace veltrune
