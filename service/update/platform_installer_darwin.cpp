/*
 * Selects the macOS table at build time, without a runtime test.
 */
#include "service/update/installer_table.h"

namespace veltrune {

InstallerTable platformInstaller() { return darwinInstaller(); }

}  // namespace veltrune
