// The resolver listing of the system configuration tool ("scutil --dns"), any text with any
// interface name: the first resolver's first server is a trimmed value from one line of the
// text, and an interface's servers are distinct IPv4 addresses in their plain form.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "common/netaddr.h"
#include "service/net/darwin/scutil_dns.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string ifname = in.ConsumeRandomLengthString(16);
  const std::string listing = in.ConsumeRemainingBytesAsString();

  std::string first = veltrune::firstResolverServer(listing);
  FUZZ_CHECK(first.find('\n') == std::string::npos && veltrune::trimSpace(first) == first,
             "one trimmed value");
  FUZZ_CHECK(listing.find(first) != std::string::npos, "the value comes from the text");

  auto servers = veltrune::interfaceDNSServers(listing, ifname);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto a = veltrune::IPAddr::parse(servers[i]);
    FUZZ_CHECK(a && a->is4() && a->text() == servers[i], "plain IPv4");
    FUZZ_CHECK(std::find(servers.begin(), servers.begin() + i, servers[i]) == servers.begin() + i,
               "each once");
  }
  return 0;
}
