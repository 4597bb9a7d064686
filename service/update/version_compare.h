// Ordering of version texts such as "1.10.0".
#pragma once

#include <string_view>

namespace veltrune {

// Negative, zero or positive as a is older than, equal to or newer than b. Up to three decimal
// numbers separated by dots are read from the start of each text; reading stops at the first
// character that does not fit and missing numbers count as 0 ("2.1" equals "2.1.0", "x" is
// 0.0.0, "1.2.3-beta" is 1.2.3).
long long compareVersion(std::string_view a, std::string_view b);

}  // namespace veltrune
