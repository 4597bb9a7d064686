// Version ordering on any three texts is a total order: a text equals itself, swapping the two
// sides turns the sign, the order is transitive, and a text equals itself with ".0" added when
// it has fewer than three numbers and ends with one.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "service/update/version_compare.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

int sign(long long v) { return (v > 0) - (v < 0); }

int cmp(const std::string& a, const std::string& b) { return sign(veltrune::compareVersion(a, b)); }

// True when v is one or two dot-separated runs of digits and nothing else.
bool shortNumeric(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  if (v.find_first_not_of("0123456789.") != std::string::npos) return false;
  if (v.find("..") != std::string::npos) return false;
  return std::count(v.begin(), v.end(), '.') < 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(cmp(a, a) == 0, "reflexive");
  FUZZ_CHECK(cmp(a, b) == -cmp(b, a), "antisymmetric");
  if (cmp(a, b) <= 0 && cmp(b, c) <= 0) FUZZ_CHECK(cmp(a, c) <= 0, "transitive");
  if (shortNumeric(a)) FUZZ_CHECK(cmp(a, a + ".0") == 0, "missing numbers count as 0");
  return 0;
}
