#include "service/update/installer_table.h"

namespace veltrune {

InstallerTable platformInstaller(const std::string&) { return darwinInstaller(); }

}  // namespace veltrune
