// Durations written as on the command line: a decimal number with a unit, repeated
// ("90s", "5m", "1h30m", "1.5h", "250ms"), optionally signed; "0" needs no unit.
#pragma once

#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace veltrune {

// Units: ns, us (or µs), ms, s, m, h. Fails on anything else or on overflow.
Expected<Duration> parseDuration(std::string_view text);

}  // namespace veltrune
