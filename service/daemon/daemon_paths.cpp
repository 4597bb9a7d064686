/*
 * Puts the socket and log inside dir, which itself serves as the data folder.
 */
#include "service/daemon/daemon_paths.h"

namespace veltrune {

DaemonPaths devDaemonPaths(const std::string& dir) {
  return DaemonPaths{dir + "/veltrune.sock", dir, dir + "/service.log"};
}

}  // namespace veltrune
