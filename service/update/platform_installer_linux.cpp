#include <unistd.h>

#include "service/update/installer_table.h"

namespace veltrune {

InstallerTable platformInstaller() {
  // systemd's own test for being the init system (sd_booted).
  return linuxInstaller(::access("/run/systemd/system", F_OK) == 0);
}

}  // namespace veltrune
