#pragma once

#include <string>

#include "service/cli/options.h"

namespace veltrune {

std::string password(const Options& opts);

}  // namespace veltrune
