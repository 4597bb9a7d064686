// --console: a whole tunnel in the foreground, for testing the engine. Needs root; logs every
// change of the tunnel's status; ends on SIGINT, SIGTERM or SIGHUP (with a goodbye), or after
// --for. SIGUSR1 drops the connection without a goodbye, SIGUSR2 makes it reconnect at once.
#pragma once

#include "service/cli/options.h"

namespace veltrune {

// Returns the exit status: 0 when the run ended idle, 1 when it ended in error. Ends the
// process through fatal (status 1) when it cannot start.
int runConsole(const Options& opts);

}  // namespace veltrune
