// An interface's addresses from any "ip -4 -o addr show" text, in the form "ip addr del" takes
// back: one word, or the local address, "peer" and the peer prefix; the local address is the
// first word without its length.
#include <string>

#include "service/net/linux/ip_addr_linux.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view output = veltrune::fuzz::text(data, size);
  for (const auto& a : veltrune::parseIpv4Addrs(output)) {
    FUZZ_CHECK(a.words.size() == 1 || (a.words.size() == 3 && a.words[1] == "peer"), "form");
    for (const auto& w : a.words) {
      FUZZ_CHECK(!w.empty() && w.find_first_of(" \t\n") == std::string::npos, "whole words");
      FUZZ_CHECK(output.find(w) != std::string_view::npos, "words come from the text");
    }
    FUZZ_CHECK(a.local == a.words[0].substr(0, a.words[0].find('/')), "local address");
  }
  return 0;
}
