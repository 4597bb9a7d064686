// Installing a ready update. The service cannot see its own install through: it marks the
// install, keeps the session for the next service (resume.json) and the app's window state
// ("relaunch"), starts the system installer on the verified package and waits; a successful
// package replaces this process while it waits. Anything else returns here, and the session is
// resumed in place with the failure in upd.Error ("install: ...").
//
// Threads: startInstall runs on a control-socket worker or the update loop; install runs on a
// thread of its own, and the installer's exit is awaited on one more (which reports through a
// one-slot queue, so the wait can end at the time limit). d.mu is held only for the test-and-set
// in startInstall and the short reads and the final update in install.
#pragma once

#include "common/error.h"
#include "service/daemon/daemon.h"

namespace veltrune {

// Under d.mu: refuses when no package is ready ("ยังไม่มีรุ่นใหม่ให้ติดตั้ง") or an install is
// already running ("กำลังติดตั้งรุ่นใหม่อยู่แล้ว"); otherwise marks the install, records the
// version as attempted and starts install on a copy of the record.
Result startInstall(Daemon& d);

// The install thread: waits 2 s, writes "relaunch", detaches the tunnel keeping its session,
// runs the installer, and on its failure puts everything back.
void install(Daemon& d, UpdateState u);

// Checks the package's digest again and runs the installer, its output appended to "update.log"
// beside the service log. It only returns with a failure: an installer that succeeds has
// replaced this process before it could.
Error runInstaller(Daemon& d, const UpdateState& u);

}  // namespace veltrune
