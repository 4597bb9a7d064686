// The physical default route from any "ip -4 route show default" text and any set of tunnel
// links: the interface it names is a word of the text and never a tunnel, and the gateway is
// empty or a plain IPv4 address.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <string>

#include "common/netaddr.h"
#include "service/net/linux/ip_route_linux.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::set<std::string, std::less<>> tunnels;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    tunnels.insert(in.ConsumeRandomLengthString(16));
  }
  const std::string table = in.ConsumeRemainingBytesAsString();

  auto r = veltrune::parseIpDefaultRoute(
      table, [&](std::string_view dev) { return tunnels.contains(dev); });
  if (r.ifname.empty()) {
    FUZZ_CHECK(r.gateway.empty(), "no gateway without an interface");
    return 0;
  }
  FUZZ_CHECK(table.find(r.ifname) != std::string::npos, "the interface is in the text");
  FUZZ_CHECK(r.ifname.find_first_of(" \t\n") == std::string::npos, "one word");
  FUZZ_CHECK(!tunnels.contains(r.ifname), "never a tunnel");
  if (!r.gateway.empty()) {
    auto gw = veltrune::IPAddr::parse(r.gateway);
    FUZZ_CHECK(gw && gw->is4() && gw->text() == r.gateway, "a plain IPv4 gateway");
  }
  return 0;
}
