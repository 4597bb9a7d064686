// The links in any "ip -d -o link show" text: each name is a part of the text's link
// names, without blanks, the backslash that joins a link's parts, or the "@peer" suffix.
#include <string>

#include "service/net/linux/ip_route_linux.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view links = veltrune::fuzz::text(data, size);
  for (const auto& link : veltrune::parseLinks(links)) {
    const std::string& name = link.name;
    FUZZ_CHECK(links.find(name) != std::string_view::npos, "the name is in the text");
    FUZZ_CHECK(name.find_first_of(" \t\n\\@") == std::string::npos, "a bare name");
  }
  return 0;
}
