/*
 * Finds addresses by keyword, not by column; a line without "inet" and a word after it adds
 * nothing.
 */
#include "service/net/linux/ip_addr_linux.h"

#include <sstream>

namespace veltrune {

std::vector<IfAddr> parseIpv4Addrs(std::string_view output) {
  std::vector<IfAddr> out;
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    while (words >> w && w != "inet") {
    }
    std::string addr;
    if (!(words >> addr)) continue;
    IfAddr a;
    a.local = addr.substr(0, addr.find('/'));
    a.words.push_back(addr);
    std::string peer;
    if (words >> w && w == "peer" && words >> peer) {
      a.words.push_back("peer");
      a.words.push_back(peer);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace veltrune
