// The texts exchanged with the system configuration tool: the scripts that publish and remove
// the tunnel's DNS entries, and readers of its resolver listing ("scutil --dns").
//
//   runCommand(tools.scutil, {}, dnsScript({"10.8.0.1", "1.1.1.1"}));
//   std::string first = firstResolverServer(sh(tools.scutil, {"--dns"}).output);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrune {

inline constexpr const char* dnsStoreKey = "State:/Network/Service/Veltrune/DNS";
inline constexpr const char* ipv4StoreKey = "State:/Network/Service/Veltrune/IPv4";

// Publishes servers as the DNS servers of the tunnel's service, for every domain.
std::string dnsScript(const std::vector<std::string>& servers);
// Publishes an IPv4 entry (address, host mask, interface) for the same service, which makes the
// system treat the service as a network it may send queries to.
std::string ipv4Script(const std::string& address, const std::string& ifname);
// Removes both entries.
std::string removeScript();

// The "nameserver[0]" of the first resolver block, or empty when that block has none or there
// is no resolver block at all.
std::string firstResolverServer(std::string_view listing);

// The IPv4 servers of the resolver blocks that belong to interface ifname (an "if_index" line
// naming it in parentheses), in order of first appearance, each once.
std::vector<std::string> interfaceDNSServers(std::string_view listing, const std::string& ifname);

}  // namespace veltrune
