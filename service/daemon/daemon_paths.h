// Where the service keeps its control socket, data and log: the platform's places, or all three
// in one folder with --dev (which also lets the service run without root).
#pragma once

#include <string>

#include "service/daemon/daemon.h"

namespace veltrune {

// The platform's places (per-platform file).
DaemonPaths systemDaemonPaths();

// "veltrune.sock", the data and "service.log" in dir.
DaemonPaths devDaemonPaths(const std::string& dir);

// What the service prints when started without root and without --dev: it names the package
// to install on this platform (per-platform file).
const char* needRootMessage();

}  // namespace veltrune
