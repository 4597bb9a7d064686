// --daemon: the background service that the app drives over the control socket. Needs root,
// unless --dev DIR keeps the socket, data and log in DIR.
#pragma once

#include "service/cli/options.h"

namespace veltrune {

// Runs until SIGTERM or SIGINT, then stops the tunnel (or, with the "keep-session" marker in
// the update folder, keeps its session in "resume.json" for the next start). Returns the exit
// status: 0 after an orderly stop, 1 when the service could not start.
int runDaemon(const Options& opts);

}  // namespace veltrune
