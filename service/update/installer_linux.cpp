#include "service/update/installer_table.h"

namespace veltrune {

InstallerTable linuxInstaller(bool systemdIsInit) {
  InstallerTable t{.manifestName = "version-linux.json",
                   .packageSuffix = ".deb",
                   .serviceStarter = "systemd or the init script",
                   .command = {}};
  if (!systemdIsInit) {
    t.command = [](const std::string& package, const std::string&, const std::string&) {
      return std::vector<std::string>{"/usr/bin/dpkg", "-i", package};
    };
    return t;
  }
  // --wait makes systemd-run's exit status dpkg's. The unit writes to the log itself, since
  // systemd-run (still in the service's unit) is killed when the package restarts the service.
  t.command = [](const std::string& package, const std::string& version,
                 const std::string& updateLog) {
    return std::vector<std::string>{"/usr/bin/systemd-run",
                                    "--unit=veltrune-update-" + version,
                                    "--collect",
                                    "--wait",
                                    "--quiet",
                                    "--property=StandardOutput=append:" + updateLog,
                                    "--property=StandardError=append:" + updateLog,
                                    "/usr/bin/dpkg",
                                    "-i",
                                    package};
  };
  return t;
}

}  // namespace veltrune
