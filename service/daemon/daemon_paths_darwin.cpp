/*
 * Fixed macOS locations for the socket, data folder and log, plus the message runDaemon prints
 * without root.
 */
#include "service/daemon/daemon_paths.h"

namespace veltrune {

DaemonPaths systemDaemonPaths() {
  return DaemonPaths{"/var/run/veltrune.sock", "/Library/Application Support/Veltrune",
                     "/Library/Logs/Veltrune/service.log"};
}

const char* needRootMessage() { return "ต้องรันเป็น root (ติดตั้งด้วยไฟล์ .pkg)"; }

}  // namespace veltrune
