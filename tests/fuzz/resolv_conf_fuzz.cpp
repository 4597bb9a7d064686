// The name servers of any resolv.conf text: distinct IPv4 addresses in their plain form, and the
// file the tunnel writes for them is recognised as ours and reads back to the same list.
#include <algorithm>
#include <string>

#include "common/netaddr.h"
#include "service/net/linux/resolv_conf_linux.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto servers = veltrune::resolvConfServers(veltrune::fuzz::text(data, size));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto a = veltrune::IPAddr::parse(servers[i]);
    FUZZ_CHECK(a && a->is4() && a->text() == servers[i], "plain IPv4");
    FUZZ_CHECK(std::find(servers.begin(), servers.begin() + i, servers[i]) == servers.begin() + i,
               "each once");
  }
  const std::string ours = veltrune::tunnelResolvConf(servers);
  FUZZ_CHECK(veltrune::isTunnelResolvConf(ours), "our file is recognised");
  FUZZ_CHECK(veltrune::resolvConfServers(ours) == servers, "our file reads back");
  return 0;
}
