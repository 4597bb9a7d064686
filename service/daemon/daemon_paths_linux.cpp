/*
 * Takes the socket and log paths from LinuxPaths' defaults and the data folder from linuxDataDir.
 */
#include "service/daemon/daemon_paths.h"
#include "service/net/linux/paths_linux.h"

namespace veltrune {

DaemonPaths systemDaemonPaths() {
  LinuxPaths p;
  return DaemonPaths{p.controlSocket, linuxDataDir(0, nullptr, nullptr), p.logFile};
}

const char* needRootMessage() { return "ต้องรันเป็น root (ติดตั้งด้วยไฟล์ .deb)"; }

}  // namespace veltrune
