/*
 * Works out where the service keeps its files and which tools it runs. defaultLinuxPaths passes
 * the effective user and the environment to linuxDataDir, then has firstExecutable probe fixed
 * candidates in order.
 */
#include "service/net/linux/paths_linux.h"

#include <unistd.h>

#include <cstdlib>

namespace veltrune {

std::string linuxDataDir(uid_t euid, const char* xdgDataHome, const char* home) {
  if (euid == 0) return "/var/lib/veltrune";
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (xdgDataHome && xdgDataHome[0] == '/') return std::string(xdgDataHome) + "/veltrune";
  // An empty HOME counts as unset; the result is then relative to the working directory.
  std::string base = home && home[0] ? std::string(home) + "/" : std::string();
  return base + ".local/share/veltrune";
}

std::string firstExecutable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

LinuxPaths defaultLinuxPaths() {
  LinuxPaths p;
  p.dataDir = linuxDataDir(::geteuid(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  // Both names are built from dataDir, so it must be set before them.
  p.resolvBackup = p.dataDir + "/resolv.conf.saved";
  p.resolvCreated = p.dataDir + "/resolv.conf.created";
  p.ip = firstExecutable({"/usr/bin/ip", "/sbin/ip", "/usr/sbin/ip", "/bin/ip"});
  if (p.ip.empty()) p.ip = "/sbin/ip";  // so failures name the tool instead of an empty path
  p.resolvectl = firstExecutable({"/usr/bin/resolvectl", "/bin/resolvectl"});
  return p;
}

}  // namespace veltrune
