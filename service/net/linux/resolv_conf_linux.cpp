/*
 * Reads name servers out of resolver configuration text and writes the tunnel's own text, working
 * on strings alone. The marker line ties tunnelResolvConf to isTunnelResolvConf.
 */
#include "service/net/linux/resolv_conf_linux.h"

#include <algorithm>

#include "common/netaddr.h"

namespace veltrune {
namespace {

// Recognition compares this whole text, newline included: after any change to it, files already
// written with the old wording no longer match.
constexpr std::string_view marker =
    "# veltrune-service: the tunnel's DNS servers; the original file returns when it ends\n";

}  // namespace

std::vector<std::string> resolvConfServers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    constexpr std::string_view key = "nameserver";
    if (!line.starts_with(key) || line.size() == key.size() ||
        (line[key.size()] != ' ' && line[key.size()] != '\t')) {
      continue;
    }
    std::string_view value = trimSpace(line.substr(key.size()));
    value = value.substr(0, value.find_first_of(" \t#;"));
    auto addr = IPAddr::parse(value);
    if (!addr || !addr->is4()) continue;
    std::string s = addr->text();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::string tunnelResolvConf(const std::vector<std::string>& servers) {
  std::string out(marker);
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  return out;
}

bool isTunnelResolvConf(std::string_view text) { return text.starts_with(marker); }

}  // namespace veltrune
