// The pinned routes as iproute2 spells them:
//   ip route add 203.0.113.10 via 192.0.2.1 dev eth0     (or "dev ppp0" alone without a gateway)
//   ip route replace 203.0.113.10 via 192.0.2.1 dev eth0
//   ip route del 192.168.50.0/24
#pragma once

#include <string>

#include "service/net/route_commands.h"

namespace veltrune {

class LinuxRouteCommands final : public RouteCommands {
 public:
  explicit LinuxRouteCommands(std::string ip) : ip_(std::move(ip)) {}

  ToolCommand add(RouteKind kind, const std::string& target,
                  const DefaultRoute& via) const override;
  ToolCommand change(const std::string& host, const DefaultRoute& via) const override;
  ToolCommand remove(RouteKind kind, const std::string& target) const override;

 private:
  std::string ip_;  // the iproute2 tool
};

}  // namespace veltrune
