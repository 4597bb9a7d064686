// Addresses and prefixes from any text (the server's Config, the command line, tool output): an
// accepted text is made only of address characters, and what is accepted prints in a form that
// reads back to the same value; a prefix's masked form is stable and holds its own address;
// trimming removes blanks at the ends only.
#include <algorithm>
#include <cctype>
#include <string>

#include "common/netaddr.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using veltrune::IPAddr;
using veltrune::Prefix;

bool addressCharacters(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view s = veltrune::fuzz::text(data, size);

  if (auto a = IPAddr::parse(s)) {
    FUZZ_CHECK(addressCharacters(s), "only address characters are accepted");
    FUZZ_CHECK(a->is4() || a->is6(), "an accepted address has a family");
    auto again = IPAddr::parse(a->text());
    FUZZ_CHECK(again && *again == *a, "an address prints in a form that reads back");
    if (auto plain = a->unmap()) FUZZ_CHECK(plain->is4(), "unmapping gives IPv4");
  }

  if (auto p = Prefix::parse(s)) {
    FUZZ_CHECK(p->len() >= 0 && p->len() <= p->addr().bitLen(), "length within the family");
    auto again = Prefix::parse(p->text());
    FUZZ_CHECK(again && *again == *p, "a prefix prints in a form that reads back");
    Prefix m = p->masked();
    FUZZ_CHECK(m.masked() == m, "masking twice changes nothing");
    FUZZ_CHECK(m.contains(p->addr()) && p->contains(m.addr()), "a prefix holds its address");
  }

  auto t = veltrune::trimSpace(s);
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  FUZZ_CHECK(t.empty() || (!blank(t.front()) && !blank(t.back())), "nothing blank at the ends");
  FUZZ_CHECK(t.empty() ? std::all_of(s.begin(), s.end(), blank)
                       : t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
             "trimming keeps the middle");
  return 0;
}
