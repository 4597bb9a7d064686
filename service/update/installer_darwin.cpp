/*
 * Describes a macOS update. The command ignores the version and log path; the installer's output
 * reaches the log through the descriptors it is started with.
 */
#include "service/update/installer_table.h"

namespace veltrune {

InstallerTable darwinInstaller() {
  return InstallerTable{
      .manifestName = "version-mac.json",
      .packageSuffix = ".pkg",
      .serviceStarter = "launchd",
      .command =
          [](const std::string& package, const std::string&, const std::string&) {
            return std::vector<std::string>{"/usr/sbin/installer", "-pkg", package, "-target", "/"};
          },
  };
}

}  // namespace veltrune
