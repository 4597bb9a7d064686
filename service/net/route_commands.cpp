/*
 * Converts route kinds to words and back; matching is exact, so "Host" or an empty word gives
 * nullopt.
 */
#include "service/net/route_commands.h"

namespace veltrune {

std::string_view routeKindWord(RouteKind kind) { return kind == RouteKind::Host ? "host" : "net"; }

std::optional<RouteKind> parseRouteKind(std::string_view word) {
  if (word == "host") return RouteKind::Host;
  if (word == "net") return RouteKind::Net;
  return std::nullopt;
}

}  // namespace veltrune
