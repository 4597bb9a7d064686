// What differs between the platforms in an update: the manifest's name on the update host, the
// package's file suffix, how the system installer is started on a package, and what starts the
// service the package installs. One small table per platform (installer_darwin.cpp,
// installer_linux.cpp); the program uses its own platform's through platformInstaller(), and
// tests point the command at a stand-in.
//
//   InstallerTable t = platformInstaller();
//   auto argv = t.command("/var/lib/veltrune/update/Veltrune-1.0.1.deb", "1.0.1",
//                         "/var/log/veltrune/update.log");
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace veltrune {

struct InstallerTable {
  std::string manifestName;    // "version-mac.json", "version-linux.json"
  std::string packageSuffix;   // ".pkg", ".deb"; the manifest's file must end so (case as is)
  std::string serviceStarter;  // "launchd", "systemd or the init script"
  // The installer's argument vector for a package of a version; argv[0] is an absolute path.
  // It is started as the leader of a new session, its output going to updateLog.
  std::function<std::vector<std::string>(const std::string& package, const std::string& version,
                                         const std::string& updateLog)>
      command;

  // "Veltrune-<version><suffix>": the name of a verified package in the update folder.
  std::string packageName(const std::string& version) const {
    return "Veltrune-" + version + packageSuffix;
  }
};

// /usr/sbin/installer -pkg PATH -target /
InstallerTable darwinInstaller();

// dpkg -i PATH. When systemd is the init system the installer runs as a transient unit of its
// own, so that it outlives the service it replaces (stopping the service's unit kills every
// process in it).
InstallerTable linuxInstaller(bool systemdIsInit);

// The table of the platform the program is built for.
InstallerTable platformInstaller();

}  // namespace veltrune
