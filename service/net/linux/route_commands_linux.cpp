/*
 * Builds the ip command lines for pinned routes and hands them back as ToolCommand values; nothing
 * is run here. add and change share routeArgs and differ only in the verb.
 */
#include "service/net/linux/route_commands_linux.h"

namespace veltrune {
namespace {

std::vector<std::string> routeArgs(std::string verb, const std::string& target,
                                   const DefaultRoute& via) {
  std::vector<std::string> args = {"route", std::move(verb), target};
  if (!via.gateway.empty()) args.insert(args.end(), {"via", via.gateway});
  args.insert(args.end(), {"dev", via.ifname});
  return args;
}

}  // namespace

// A host address and a prefix read the same to ip.
ToolCommand LinuxRouteCommands::add(RouteKind /*kind*/, const std::string& target,
                                    const DefaultRoute& via) const {
  return {ip_, routeArgs("add", target, via)};
}

ToolCommand LinuxRouteCommands::change(const std::string& host, const DefaultRoute& via) const {
  // "replace" changes an existing route or creates a missing one, so the host needs no earlier
  // add.
  return {ip_, routeArgs("replace", host, via)};
}

ToolCommand LinuxRouteCommands::remove(RouteKind /*kind*/, const std::string& target) const {
  // The target alone selects the route, so callers need not remember its gateway or interface.
  return {ip_, {"route", "del", target}};
}

}  // namespace veltrune
