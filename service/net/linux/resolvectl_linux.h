// Reading systemd-resolved's per-link DNS servers from the output of "resolvectl dns".
//
//   Global: 1.1.1.1
//   Link 2 (eth0): 192.0.2.53 2001:db8::53
//   Link 7 (vt0): 10.8.0.1
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrune {

// The IPv4 servers of the link named ifname, in order and without duplicates. With
// withGlobal, the global servers follow (they serve the link too). Server entries may carry a
// port (":853") or a name ("#dns.example"); both are dropped.
std::vector<std::string> resolvectlServers(std::string_view output, std::string_view ifname,
                                           bool withGlobal);

}  // namespace veltrune
