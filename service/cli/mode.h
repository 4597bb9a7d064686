// The choice of what veltrune-service does, made from its options.
#pragma once

#include "service/cli/options.h"

namespace veltrune {

enum class Mode { Version, Resolve, Daemon, CheckUpdate, Probe, Console, Usage };

// The first mode that applies, in this order: version, resolve, daemon, check-update (with a
// directory), probe, console; otherwise Usage (print the listing, exit 2).
Mode chooseMode(const Options& opts);

}  // namespace veltrune
