/*
 * Prints the resolve report to stdout, flushing after each line so the first shows while the
 * lookup still runs.
 */
#include "service/cli/resolve.h"

#include <cstdio>

#include "service/log/log.h"

namespace veltrune {

int runResolve(const Options& opts) {
  LogToStderr();
  auto sys = newSystem({});
  resolveReport(*sys, opts.server, [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  return 0;
}

}  // namespace veltrune
