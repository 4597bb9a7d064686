/*
 * Checks which texts parse as an address or a prefix, and what masking and unmapping make of those
 * that do. A text that does not fit as a whole must give no value, so the tests look at the result
 * before they use it.
 */
#include "common/netaddr.h"

#include <gtest/gtest.h>

namespace veltrune {
namespace {

TEST(Prefix, ParseAndMask) {
  struct Case {
    const char* in;
    const char* masked;  // nullptr: does not parse
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},       {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.7/32", "192.168.1.7/32"}, {"fd00::1/8", "fd00::/8"},
      {"10.0.0.0/33", nullptr},           {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},             {"10.0.0.0/x", nullptr},
      {"300.0.0.0/8", nullptr},           {"10.0.0.0/-1", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.in);
    if (!c.masked) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->masked().text(), c.masked) << c.in;
  }
}

// The NUL is added as a char, which std::string counts like any other; inside a plain literal it
// would end the text there.
std::string withNul(std::string before, std::string after) { return before + '\0' + after; }

// The whole text must be the address: what precedes a NUL is not enough.
TEST(IPAddr, TextWithANulIsNoAddressOrPrefix) {
  for (const auto& text : {withNul("10.0.0.2", ""), withNul("10.0.0.2", "evil"),
                           withNul("", "10.0.0.2"), withNul("fd00::1", "x")}) {
    EXPECT_FALSE(IPAddr::parse(text)) << text.size();
  }
  for (const auto& text : {withNul("10.0.0.0", "/8"), withNul("10.0.0.0/8", ""),
                           withNul("10.0.0.0/", "8"), withNul("fd00::", "/8")}) {
    EXPECT_FALSE(Prefix::parse(text)) << text.size();
  }
}

TEST(IPAddr, MappedAddressesUnmapToIPv4) {
  auto a = IPAddr::parse("::ffff:10.0.0.2");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is6());
  EXPECT_EQ(a->unmap()->text(), "10.0.0.2");
  // Only addresses under ::ffff:0:0/96 carry an IPv4 address, so this one has nothing to unmap to.
  EXPECT_FALSE(IPAddr::parse("fe80::1")->unmap());
  EXPECT_FALSE(IPAddr::parse("vpn.example"));
}

}  // namespace
}  // namespace veltrune
