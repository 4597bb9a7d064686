// Small text helpers shared by the readers of protocol texts (HTTP headers, JSON keys).
#pragma once

#include <string_view>

namespace veltrune {

// True when a and b are the same apart from the letter case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace veltrune
