// Prefix list options (--routes, --bypass): comma-separated IPv4 or IPv6 prefixes in CIDR
// notation; white space around entries is ignored, empty entries are skipped, and each prefix
// is reduced to its network.
//
//   parsePrefixList("10.1.2.3/8, ,192.168.1.0/24")   // 10.0.0.0/8 192.168.1.0/24
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"

namespace veltrune {

// The prefixes of text, or the error "bad prefix \"<entry>\"" for the first invalid entry.
Expected<std::vector<Prefix>> parsePrefixList(std::string_view text);

// The same for the test modes: an invalid entry ends the process through fatal.
std::vector<Prefix> prefixes(std::string_view text);

}  // namespace veltrune
