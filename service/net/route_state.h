// The route state file: the host route to the server and the bypass routes that this process
// pinned through the physical gateway, so that the next start can delete them after a crash.
//
//   host 203.0.113.10
//   net 192.168.50.0/24
//
//   writeRouteState(path, server, bypass);
//   if (auto routes = readRouteState(path)) for (auto& r : *routes) /* delete -r.kind r.target */;
//   removeRouteState(path);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"

namespace veltrune {

struct StaleRoute {
  std::string kind;    // "host" or "net"
  std::string target;  // the rest of the line after the first blank, as written
};

// Replaces the whole file with "host <server>" and one "net <prefix>" line per bypass prefix,
// in order, each ending in a line feed; mode 0600.
Result writeRouteState(const std::filesystem::path& path, const IPAddr& server,
                       const std::vector<Prefix>& bypass);

// The routes the file lists, in file order. Each line is trimmed and split at its first blank;
// lines whose first word is not "host" or "net", or that have no blank, are skipped. nullopt
// when the file cannot be read.
std::optional<std::vector<StaleRoute>> readRouteState(const std::filesystem::path& path);

// Deletes the file; a missing file is fine.
void removeRouteState(const std::filesystem::path& path);

}  // namespace veltrune
