// Text forms used in log lines and outputs: "%q" (quoted) and "%v" of a list.
//
//   Logf("bad prefix {}", quoted(entry));            // bad prefix "10.0.0.0/33"
//   Logf("dns={}", listText(servers));                // dns=[1.1.1.1 8.8.8.8]
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veltrune {

// Double-quoted text with quotes, backslashes and control characters escaped; printable
// UTF-8 (Thai included) is kept as it is.
std::string quoted(std::string_view s);

// A list as its elements separated by blanks inside square brackets.
template <class Range>
std::string listText(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

}  // namespace veltrune

template <>
struct fmt::formatter<veltrune::Error> : fmt::formatter<std::string_view> {
  auto format(const veltrune::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
