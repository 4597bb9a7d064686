// The resolver configuration file (/etc/resolv.conf): reading its name servers and writing the
// tunnel's version of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrune {

// The IPv4 "nameserver" entries in order, in normal dotted-decimal form, without duplicates.
// Other entries (IPv6, comments, search and options lines) are skipped.
std::vector<std::string> resolvConfServers(std::string_view text);

// The file the tunnel puts in place: a first line that marks it as ours, then one nameserver
// line per server.
std::string tunnelResolvConf(const std::vector<std::string>& servers);

// True when text is a file that tunnelResolvConf wrote.
bool isTunnelResolvConf(std::string_view text);

}  // namespace veltrune
