// Where the Linux service keeps its files and finds the system tools it runs. One table, so
// that tests point every path somewhere harmless and nothing else in the layer hard-codes one.
//
//   LinuxPaths p = defaultLinuxPaths();      // the machine's real locations
//   p.resolvConf = tmp / "resolv.conf";      // tests
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "service/net/sh.h"

namespace veltrune {

struct LinuxPaths {
  std::string dataDir;  // "device-id" and the saved resolv.conf live here
  std::string logFile = "/var/log/veltrune/service.log";
  std::string routeState = "/var/run/veltrune.routes";
  std::string controlSocket = "/var/run/veltrune.sock";
  std::string resolvConf = "/etc/resolv.conf";
  // The original resolv.conf while ours is in place; its presence after a crash tells the next
  // start to put the original back.
  std::string resolvBackup;
  // Names the file we created where there was no resolv.conf at all (or only a link to none),
  // so that the end of the tunnel, or the next start after a crash, removes it again.
  std::string resolvCreated;
  std::string osRelease = "/etc/os-release";
  std::string osReleaseFallback = "/usr/lib/os-release";
  std::string ip;          // the iproute2 tool
  std::string resolvectl;  // empty when systemd-resolved's tool is not installed
  std::string resolvedRunDir = "/run/systemd/resolve";
  std::string tunDevice = "/dev/net/tun";
  std::string ipv4Conf = "/proc/sys/net/ipv4/conf";  // per-interface IPv4 settings
  std::string ipv6Conf = "/proc/sys/net/ipv6/conf";  // per-interface IPv6 settings
};

// The data directory by effective user: root keeps its files in /var/lib/veltrune, anyone else
// under $XDG_DATA_HOME/veltrune or ~/.local/share/veltrune (relative when HOME is unset too).
std::string linuxDataDir(uid_t euid, const char* xdgDataHome, const char* home);

// The first of candidates that exists as an executable file, or empty.
std::string firstExecutable(const std::vector<std::string>& candidates);

// The real locations for this process.
LinuxPaths defaultLinuxPaths();

}  // namespace veltrune
