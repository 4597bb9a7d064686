// The background service's shared state: one Daemon per process, created at start by
// runDaemon and used by the control socket, the update loop and the install.
//
// Threads: the main thread writes t, updateDir, paths and clock before any other thread starts;
// afterwards they are only read. wake and stopTunnel are one-slot signals, posted without
// waiting by the control socket's workers. Everything marked "mu" is read and written only under
// mu, for a few instructions at a time: never across I/O, a tunnel call or a wait.
#pragma once

#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/sync.h"
#include "service/engine/tunnel.h"
#include "service/update/installer_table.h"
#include "service/update/update_state.h"

namespace veltrune {

// Where the service keeps its socket, data and log (moved together by --dev DIR).
struct DaemonPaths {
  std::string socket;   // the control socket
  std::string dataDir;  // "update-server", the update folder
  std::string logFile;  // service.log; "update.log" sits beside it
};

struct Daemon {
  Daemon(Tunnel& tunnel, std::string updateFolder, DaemonPaths where, Clock& c)
      : t(tunnel), updateDir(std::move(updateFolder)), paths(std::move(where)), clock(c) {}

  Tunnel& t;
  const std::string updateDir;  // dataDir + "/update", mode 0700
  const DaemonPaths paths;
  Clock& clock;
  InstallerTable installer = platformInstaller();  // the system's installer; tests' stand-ins

  std::mutex mu;
  UpdateState upd;         // mu
  std::string attempted;   // mu; version of the last install attempt, "" before the first
  TimePoint uiSeen{};      // mu; when the last "status" carrying "ui" arrived; zero at start
  bool uiVisible = false;  // mu; whether that request said "visible"
  OneSlot wake;            // posted without waiting to start an update check at once
  OneSlot stopTunnel;      // posted by "disconnect": the service's stop thread stops the tunnel
};

}  // namespace veltrune
