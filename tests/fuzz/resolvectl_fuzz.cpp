// A link's DNS servers from any "resolvectl dns" text and interface name: distinct IPv4
// addresses in their plain form, the link's own first and the global ones only after them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "common/netaddr.h"
#include "service/net/linux/resolvectl_linux.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string ifname = in.ConsumeRandomLengthString(16);
  const std::string output = in.ConsumeRemainingBytesAsString();

  auto link = veltrune::resolvectlServers(output, ifname, false);
  auto both = veltrune::resolvectlServers(output, ifname, true);
  FUZZ_CHECK(both.size() >= link.size() && std::equal(link.begin(), link.end(), both.begin()),
             "the link's servers come first");
  for (std::size_t i = 0; i < both.size(); ++i) {
    auto a = veltrune::IPAddr::parse(both[i]);
    FUZZ_CHECK(a && a->is4() && a->text() == both[i], "plain IPv4");
    FUZZ_CHECK(std::find(both.begin(), both.begin() + i, both[i]) == both.begin() + i, "once");
  }
  return 0;
}
