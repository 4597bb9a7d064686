/*
 * Composes the scripts fed to the system configuration tool and reads its resolver listing back.
 * Both readers walk the listing through forEachTrimmedLine and keep state between lines, since a
 * "resolver #" line opens a block and the lines after it belong to that block. They work on text
 * alone and run no command.
 */
#include "service/net/darwin/scutil_dns.h"

#include <algorithm>
#include <sstream>

#include "common/netaddr.h"

namespace veltrune {
namespace {

// Calls f with each line of text, trimmed of surrounding white space; stops when f returns false.
template <class F>
void forEachTrimmedLine(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!f(trimSpace(line))) return;
  }
}

std::string_view afterColon(std::string_view line) {
  auto colon = line.find(':');
  // The first colon splits the line, so an IPv6 value keeps its own colons: "nameserver[0] :
  // fe80::1" gives "fe80::1".
  return colon == std::string_view::npos ? std::string_view() : trimSpace(line.substr(colon + 1));
}

}  // namespace

std::string dnsScript(const std::vector<std::string>& servers) {
  std::string joined;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += servers[i];
  }
  // The d.add lines fill the dictionary that d.init empties, and set stores it, so set must follow
  // them.
  return "d.init\n"
         "d.add ServerAddresses * " +
         joined +
         "\n"
         "d.add SupplementalMatchDomains * \"\"\n"
         "set " +
         std::string(dnsStoreKey) +
         "\n"
         "quit\n";
}

std::string ipv4Script(const std::string& address, const std::string& ifname) {
  return "d.init\n"
         "d.add Addresses * " +
         address +
         "\n"
         "d.add SubnetMasks * 255.255.255.255\n"
         "d.add InterfaceName " +
         ifname +
         "\n"
         "set " +
         std::string(ipv4StoreKey) +
         "\n"
         "quit\n";
}

std::string removeScript() {
  return "remove " + std::string(dnsStoreKey) + "\nremove " + std::string(ipv4StoreKey) +
         "\nquit\n";
}

std::string firstResolverServer(std::string_view listing) {
  std::string answer;
  bool inFirst = false;
  forEachTrimmedLine(listing, [&](std::string_view line) {
    if (line.starts_with("resolver #")) {
      // A second block means the first one named no server; stopping here keeps a later block's
      // server from being taken as the answer.
      if (inFirst) return false;
      inFirst = true;
    } else if (inFirst && line.starts_with("nameserver[0]")) {
      answer = std::string(afterColon(line));
      return false;
    }
    return true;
  });
  return answer;
}

std::vector<std::string> interfaceDNSServers(std::string_view listing, const std::string& ifname) {
  // The parentheses keep en1 from matching a line that names en10.
  const std::string label = "(" + ifname + ")";
  std::vector<std::string> result;
  std::vector<std::string> block;
  bool belongs = false;
  // The if_index line can come after the servers, so they wait in block until the block ends and
  // its owner is known.
  auto endBlock = [&] {
    if (belongs) {
      for (auto& s : block) {
        if (std::find(result.begin(), result.end(), s) == result.end()) result.push_back(s);
      }
    }
    block.clear();
    belongs = false;
  };
  forEachTrimmedLine(listing, [&](std::string_view line) {
    if (line.starts_with("resolver #")) {
      endBlock();
    } else if (line.starts_with("nameserver[")) {
      auto addr = IPAddr::parse(afterColon(line));
      if (addr && addr->is4()) block.push_back(addr->text());
    } else if (line.starts_with("if_index") && line.find(label) != std::string_view::npos) {
      belongs = true;
    }
    return true;
  });
  // No header follows the last block, so it is closed by hand.
  endBlock();
  return result;
}

}  // namespace veltrune
