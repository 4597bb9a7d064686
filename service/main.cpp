// veltrune-service: the background service (--daemon) and the command-line test tool.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/buildinfo.h"
#include "service/cli/check_update.h"
#include "service/cli/console.h"
#include "service/cli/mode.h"
#include "service/cli/options.h"
#include "service/cli/probe.h"
#include "service/cli/resolve.h"
#include "service/daemon/run_daemon.h"

namespace veltrune {
namespace {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Help:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case ParsedOptions::Bad:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage().c_str());
      return 2;
    case ParsedOptions::Run:
      break;
  }
  setOptions(std::move(parsed.options));
  const Options& opts = options();

  switch (chooseMode(opts)) {
    case Mode::Version:
      std::printf("Veltrune %s\n", build::version);
      return 0;
    case Mode::Resolve:
      return runResolve(opts);
    case Mode::Daemon:
      return runDaemon(opts);
    case Mode::CheckUpdate:
      return runCheckUpdate(opts);
    case Mode::Probe:
      runProbe(opts);
      return 0;
    case Mode::Console:
      return runConsole(opts);
    case Mode::Usage:
      break;
  }
  std::fputs(usage().c_str(), stderr);
  return 2;
}

}  // namespace
}  // namespace veltrune

int main(int argc, char** argv) {
  // A reader of standard error that went away must not end the process in the middle of a
  // log line (with routes and DNS still pointing into the tunnel): the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  return veltrune::run(argc, argv);
}
