// The physical default route from any "netstat -rn -f inet" text: the interface is one word of
// the text and never a utun, and the gateway is empty or a plain IPv4 address.
#include <string>

#include "common/netaddr.h"
#include "service/net/darwin/net_darwin.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view table = veltrune::fuzz::text(data, size);
  auto r = veltrune::parseDefaultRoute(table);
  if (r.ifname.empty()) {
    FUZZ_CHECK(r.gateway.empty(), "no gateway without an interface");
    return 0;
  }
  FUZZ_CHECK(table.find(r.ifname) != std::string_view::npos, "the interface is in the text");
  FUZZ_CHECK(r.ifname.find_first_of(" \t\n") == std::string::npos, "one word");
  FUZZ_CHECK(!r.ifname.starts_with("utun"), "never the tunnel");
  if (!r.gateway.empty()) {
    auto gw = veltrune::IPAddr::parse(r.gateway);
    FUZZ_CHECK(gw && gw->is4() && gw->text() == r.gateway, "a plain IPv4 gateway");
  }
  return 0;
}
