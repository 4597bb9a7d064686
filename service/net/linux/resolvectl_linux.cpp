/*
 * Extracts one link's IPv4 servers from the tool's output. resolvectlServers first scans every
 * line, remembering the server lists as views into output, and then appendServers splits them and
 * adds each address that ipv4Of accepts and the result lacks.
 */
#include "service/net/linux/resolvectl_linux.h"

#include <algorithm>

#include "common/netaddr.h"

namespace veltrune {
namespace {

// The IPv4 address of one server entry: "1.1.1.1", "1.1.1.1:53", "1.1.1.1#name"; else empty.
std::string ipv4Of(std::string_view entry) {
  // The name goes before colons are counted, so a colon inside it cannot affect the port test
  // below.
  entry = entry.substr(0, entry.find('#'));
  if (auto colon = entry.find(':');
      colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);  // one colon: IPv4 with a port; IPv6 has several
  }
  auto addr = IPAddr::parse(entry);
  return addr && addr->is4() ? addr->text() : std::string();
}

void appendServers(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    // After trimming, a separator can't be at position 0, so every pass consumes an entry.
    list = trimSpace(list);
    auto end = list.find_first_of(" \t");
    if (auto s = ipv4Of(list.substr(0, end));
        !s.empty() && std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(s);
    }
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end);
  }
}

}  // namespace

std::vector<std::string> resolvectlServers(std::string_view output, std::string_view ifname,
                                           bool withGlobal) {
  std::string_view linkServers, globalServers;
  const std::string linkTag = "(" + std::string(ifname) + "):";
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.starts_with("Global:")) {
      globalServers = line.substr(7);
    } else if (line.starts_with("Link ")) {
      // For "Link 2 (eth0): ..." the first blank from position 5 on is at 6 and the tag at 7, so 6
      // + 1 matches.
      auto tag = line.find(linkTag);
      // "Link <index> (<name>):" with nothing between the index and the tag but one blank.
      if (tag != std::string_view::npos && line.find(' ', 5) + 1 == tag) {
        linkServers = line.substr(tag + linkTag.size());
      }
    }
  }
  std::vector<std::string> out;
  appendServers(linkServers, out);
  // Link servers go in first, so a global server that repeats one adds nothing.
  if (withGlobal) appendServers(globalServers, out);
  return out;
}

}  // namespace veltrune
