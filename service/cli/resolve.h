// --resolve: looks the server up through the physical network and prints what was used.
#pragma once

#include <functional>
#include <string>

#include "service/cli/options.h"
#include "service/net/platform_system.h"

namespace veltrune {

// Prints the mode's two lines, each as soon as it is known (the lookup can take seconds): the
// physical default route with its DNS servers, and the server's addresses with the lookup's
// error ("<nil>" when none).
void resolveReport(PlatformSystem& sys, const std::string& server,
                   const std::function<void(const std::string& line)>& print);

// Runs the mode on this platform's System; returns the exit status (always 0).
int runResolve(const Options& opts);

}  // namespace veltrune
