/*
 * Checks two readers of scutil's resolver listing on fixed text: one collects the servers of a
 * named interface, the other takes the server of the first resolver block only.
 */
#include "service/net/darwin/scutil_dns.h"

#include <gtest/gtest.h>

namespace veltrune {
namespace {

// The first block serves every interface and names none; the scoped one belongs to en0.
constexpr const char* listing = R"(DNS configuration

resolver #1
  nameserver[0] : 192.168.1.1
  nameserver[1] : fe80::1%en0
  flags    : Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : local
  options  : mdns
  timeout  : 5

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.168.1.1
  nameserver[1] : 009.9.9.9x
  nameserver[2] : 9.9.9.9
  if_index : 6 (en0)
  flags    : Scoped, Request A records

resolver #2
  nameserver[0] : 10.99.0.1
  if_index : 7 (en10)
)";

TEST(InterfaceDNSServers, OnlyBlocksLabelledWithTheInterface) {
  struct Case {
    std::string ifname;
    std::vector<std::string> want;
  } cases[] = {
      {"en0", {"192.168.1.1", "9.9.9.9"}},
      {"en10", {"10.99.0.1"}},
      {"en1", {}},
      {"en", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interfaceDNSServers(listing, c.ifname), c.want) << c.ifname;
  }
}

TEST(FirstResolverServer, OnlyTheFirstBlockCounts) {
  struct Case {
    const char* name;
    std::string listing;
    std::string want;
  } cases[] = {
      {"listing", listing, "192.168.1.1"},
      {"first block without servers",
       "resolver #1\n  domain : local\nresolver #2\n  nameserver[0] : 10.8.0.1\n", ""},
      {"server before any block", "nameserver[0] : 10.8.0.1\nresolver #1\n", ""},
      {"no resolver line", "No DNS configuration available\n", ""},
      {"empty output", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstResolverServer(c.listing), c.want) << c.name;
}

}  // namespace
}  // namespace veltrune
