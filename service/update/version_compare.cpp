/*
 * Compares versions as numbers, not as characters: "1.10.0" against "1.9.0" gives 10 - 9 = 1, so
 * the first is newer.
 */
#include "service/update/version_compare.h"

#include <array>

namespace veltrune {
namespace {

std::array<long long, 3> components(std::string_view v) {
  std::array<long long, 3> out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') break;
      ++i;
    }
    if (i >= v.size() || v[i] < '0' || v[i] > '9') break;
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      // Once n has 13 digits, further ones are read but dropped, which keeps n and the difference
      // taken in compareVersion within long long.
      if (n < 1'000'000'000'000LL) n = n * 10 + (v[i] - '0');  // absurd lengths saturate
    }
    out[part] = n;
  }
  return out;
}

}  // namespace

long long compareVersion(std::string_view a, std::string_view b) {
  auto x = components(a);
  auto y = components(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] - y[i];
  }
  return 0;
}

}  // namespace veltrune
