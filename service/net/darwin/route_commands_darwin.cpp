/*
 * Builds the route tool's argument lists for adding, changing and deleting routes; the caller gets
 * a command to run, and nothing runs here.
 */
#include "service/net/darwin/route_commands_darwin.h"

namespace veltrune {
namespace {

std::string flag(RouteKind kind) { return kind == RouteKind::Host ? "-host" : "-net"; }

std::vector<std::string> withVia(std::vector<std::string> args, const DefaultRoute& via) {
  if (via.gateway.empty()) {
    args.insert(args.end(), {"-interface", via.ifname});
  } else {
    args.push_back(via.gateway);
  }
  return args;
}

}  // namespace

ToolCommand DarwinRouteCommands::add(RouteKind kind, const std::string& target,
                                     const DefaultRoute& via) const {
  return {route_, withVia({"-n", "add", flag(kind), target}, via)};
}

ToolCommand DarwinRouteCommands::change(const std::string& host, const DefaultRoute& via) const {
  return {route_, withVia({"-n", "change", "-host", host}, via)};
}

ToolCommand DarwinRouteCommands::remove(RouteKind kind, const std::string& target) const {
  return {route_, {"-n", "delete", flag(kind), target}};
}

}  // namespace veltrune
