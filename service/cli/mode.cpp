/*
 * Tests the options in a fixed order and returns at the first match, so --version wins over
 * --daemon.
 */
#include "service/cli/mode.h"

namespace veltrune {

Mode chooseMode(const Options& opts) {
  if (opts.version) return Mode::Version;
  if (opts.resolve) return Mode::Resolve;
  if (opts.daemon) return Mode::Daemon;
  if (!opts.checkUpdate.empty()) return Mode::CheckUpdate;
  if (opts.probe) return Mode::Probe;
  if (opts.console) return Mode::Console;
  return Mode::Usage;
}

}  // namespace veltrune
