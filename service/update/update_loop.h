// The update loop: one thread for the life of the service that checks for an update 60 s
// after the start, then about every 6 hours (30 minutes after a failed check), at once when
// "update-check" posts wake, and starts a ready install by itself when nobody is using the
// tunnel or looking at the app's window.
//
// Threads: the loop's own. It reads and writes d.upd only under d.mu, working on a copy while
// the check runs (network and file work never happen under the lock). All waits are on d.clock.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/sync.h"
#include "service/daemon/daemon.h"

namespace veltrune {

// One check that fills the record it is given (checkForUpdate in the service).
using UpdateCheck = std::function<Result(UpdateState&)>;

// The service's loop: checks "https://" + updateServer() with updateClient(). Returns soon after
// quit is set, a running request included.
void updateLoop(Daemon& d, OneShot& quit);

// The loop with its check given; returns once quit is set.
void updateLoop(Daemon& d, const UpdateCheck& check, OneShot& quit);

}  // namespace veltrune
