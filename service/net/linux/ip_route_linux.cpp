/*
 * Parses the tool's text in two steps that meet in a callback: parseLinks turns the link list into
 * records, isTunnelLink judges a name against them and our own devices, and parseIpDefaultRoute
 * asks its callback about each usable candidate before comparing metrics. Parsing works on views
 * into the caller's text, and only the results own their strings. Lines that don't fit the
 * expected shape are skipped, not reported.
 */
#include "service/net/linux/ip_route_linux.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/netaddr.h"

namespace veltrune {
namespace {

// Runs of blanks produce no empty words, so callers may read the first or last character of a word
// unchecked. The words point into line and live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The word after key in f, or empty.
std::string_view after(const std::vector<std::string_view>& f, std::string_view key) {
  // Stopping one short means a key that ends the line yields empty instead of reading past the
  // end.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == key) return f[i + 1];
  }
  return {};
}

bool has(const std::vector<std::string_view>& f, std::string_view word) {
  for (auto w : f) {
    if (w == word) return true;
  }
  return false;
}

struct Candidate {
  std::string_view via, dev;
  bool linkdown = false;
};

}  // namespace

std::vector<LinkInfo> parseLinks(std::string_view links) {
  std::vector<LinkInfo> out;
  while (!links.empty()) {
    auto nl = links.find('\n');
    std::string_view line = links.substr(0, nl);
    links = nl == std::string_view::npos ? std::string_view{} : links.substr(nl + 1);
    // One link per line, its parts joined by backslashes: "7: tun0: <FLAGS> mtu ...", then
    // "link/none ...", then the kind of a link that has one ("tun type tun ...", "wireguard").
    std::vector<std::string_view> parts;
    // Pushes at least one part, even for an empty line, so parts[0] below always exists.
    for (std::size_t start = 0;;) {
      auto bs = line.find('\\', start);
      parts.push_back(line.substr(start, bs - start));
      if (bs == std::string_view::npos) break;
      start = bs + 1;
    }
    auto head = fields(parts[0]);
    if (head.size() < 3 || !head[1].ends_with(':')) continue;
    unsigned index = 0;  // unknown unless the line starts with it ("7:")
    auto number = head[0].substr(0, head[0].size() - 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    // The whole word before the colon must be a number; "7x:" would otherwise leave 7 in index.
    if (ec != std::errc() || end != number.data() + number.size() || !head[0].ends_with(':')) {
      index = 0;
    }
    std::string_view name = head[1].substr(0, head[1].size() - 1);
    name = name.substr(0, name.find('@'));  // "veth1@veth0": the peer is not part of the name
    std::string_view flags = head[2];
    bool pointToPoint = flags.find("POINTOPOINT") != std::string_view::npos;
    bool noHardwareAddress = false;
    std::string_view kind;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto f = fields(parts[i]);
      if (f.empty()) continue;
      if (f[0].starts_with("link/")) {
        noHardwareAddress = f[0] == "link/none";
      } else if (kind.empty()) {
        // The first word of the first part after the head that isn't "link/..." is the kind; later
        // parts hold other details.
        kind = f[0];
      }
    }
    // Both halves of the last test are needed: a point-to-point link shown as "link/ppp" doesn't
    // count by it.
    bool tunnel = kind == "tun" || kind == "wireguard" || (pointToPoint && noHardwareAddress);
    out.push_back({index, std::string(name), tunnel});
  }
  return out;
}

bool isTunnelLink(std::string_view ifname, const std::vector<LinkInfo>& links,
                  const std::vector<OwnDevice>& own) {
  // Stays 0 when the list lacks the name or its index was unreadable, which leaves the comparison
  // by name below.
  unsigned index = 0;
  for (const auto& l : links) {
    if (l.name != ifname) continue;
    if (l.tunnel) return true;
    index = l.index;
    break;
  }
  for (const auto& d : own) {
    // Known indexes overrule names: our "vt0" with index 7 doesn't match a link now called "vt0"
    // with index 9, but does match index 7 under a new name.
    bool ours = index != 0 && d.index != 0 ? d.index == index : d.name == ifname;
    if (ours) return true;
  }
  return false;
}

DefaultRoute parseIpDefaultRoute(std::string_view table,
                                 const std::function<bool(std::string_view ifname)>& isTunnel) {
  std::vector<std::string_view> lines;
  while (!table.empty()) {
    auto nl = table.find('\n');
    lines.push_back(table.substr(0, nl));
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
  }

  DefaultRoute best;
  uint64_t bestMetric = std::numeric_limits<uint64_t>::max();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto f = fields(lines[i]);
    if (f.empty() || f[0] != "default") continue;

    Candidate c{after(f, "via"), after(f, "dev"), has(f, "linkdown")};
    // A multipath route lists its next hops on the indented lines that follow.
    for (std::size_t j = i + 1; c.dev.empty() && j < lines.size(); ++j) {
      auto h = fields(lines[j]);
      if (h.empty() || h[0] != "nexthop") break;
      c = Candidate{after(h, "via"), after(h, "dev"), has(h, "linkdown")};
    }
    // Judges only the hop taken above; if that one is down or a tunnel, the whole route is skipped
    // and its later hops aren't tried.
    if (c.dev.empty() || c.linkdown || isTunnel(c.dev)) continue;

    // A route printed without a metric counts as 0, which beats any other.
    uint64_t metric = 0;
    if (auto m = after(f, "metric"); !m.empty()) {
      std::from_chars(m.data(), m.data() + m.size(), metric);
    }
    // On equal metrics the earlier line stays: 600, 100, 100 picks the second.
    if (metric >= bestMetric) continue;
    bestMetric = metric;
    // A next hop that isn't an IPv4 address leaves the gateway empty, but the route still wins and
    // names its interface.
    auto gw = IPAddr::parse(c.via);
    best.gateway = gw && gw->is4() ? gw->text() : std::string();
    best.ifname = std::string(c.dev);
  }
  return best;
}

}  // namespace veltrune
