// --check-update DIR: one update check against "https://" + --server, downloading a newer
// package into DIR (never installing), and one line of outcome on standard output.
#pragma once

#include "service/cli/options.h"

namespace veltrune {

// Returns the exit status: 1 when the check failed, else 0.
int runCheckUpdate(const Options& opts);

}  // namespace veltrune
