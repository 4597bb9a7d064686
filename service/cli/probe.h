#pragma once

#include "service/cli/options.h"

namespace veltrune {

void runProbe(const Options& opts);

}  // namespace veltrune
