/*
 * Reads number and unit pairs from left to right and adds them up as nanoseconds in a long double.
 * The sign is taken off first and put back at the end, so it covers the whole sum: "-1h30m" is
 * 3600e9 + 1800e9 ns, negated.
 */
#include "service/cli/duration.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/format.h"

namespace veltrune {
namespace {

constexpr std::array<std::pair<std::string_view, long double>, 8> units{{
    {"ns", 1.0L},
    {"us", 1e3L},
    {"\u00b5s", 1e3L},  // micro sign
    {"\u03bcs", 1e3L},  // Greek small letter mu
    {"ms", 1e6L},
    {"s", 1e9L},
    {"m", 60e9L},
    {"h", 3600e9L},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid duration {}", quoted(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "-0" passes too, while "00" goes on and fails for its
  // missing unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  long double nanos = 0;
  while (!s.empty()) {
    // The number: digits, optionally a fraction; at least one digit in all.
    long double value = 0;
    std::size_t digits = 0, i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i, ++digits) value = value * 10 + (s[i] - '0');
    if (i < s.size() && s[i] == '.') {
      long double scale = 0.1L;
      // Fraction digits count as digits too, so ".5s" and "1.s" pass but a lone "." does not. In
      // "1.5h" value becomes 1 + 5 * 0.1.
      for (++i; i < s.size() && isDigit(s[i]); ++i, ++digits, scale /= 10) {
        value += (s[i] - '0') * scale;
      }
    }
    if (digits == 0) return invalid();
    s.remove_prefix(i);

    // The unit: the longest run of non-digit, non-dot characters.
    std::size_t u = 0;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    // A sign inside the text ends up in the unit: "1h-30m" fails on "h-".
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return fail(fmt::format("missing unit in duration {}", quoted(text)));
    s.remove_prefix(u);
    long double perUnit = 0;
    for (const auto& [name, ns] : units) {
      if (name == unit) perUnit = ns;
    }
    // No unit is worth 0, so 0 can mean not found.
    if (perUnit == 0) {
      return fail(fmt::format("unknown unit {} in duration {}", quoted(unit), quoted(text)));
    }
    nanos += value * perUnit;
    if (nanos > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  auto n = static_cast<int64_t>(nanos);
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(negative ? -n : n));
}

}  // namespace veltrune
