// Reading an interface's IPv4 addresses from "ip -4 -o addr show dev IF", in the form the tool
// takes back to delete one:
//
//   2: vt0    inet 10.8.0.6 peer 10.8.0.1/32 scope global vt0\       valid_lft forever ...
//   -> {local "10.8.0.6", args {"10.8.0.6", "peer", "10.8.0.1/32"}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrune {

struct IfAddr {
  std::string local;              // the interface's own address
  std::vector<std::string> words;  // "L peer P/len" or "L/len", as "ip addr del" wants it
};

std::vector<IfAddr> parseIpv4Addrs(std::string_view output);

}  // namespace veltrune
