// Which host serves updates: the file "update-server" in the service's data folder when it
// names a host (optionally with ":port"), else the default server host. Read anew for every
// update check, so a change takes effect without a restart.
#pragma once

#include <string>

namespace veltrune {

// The trimmed contents of dataDir/"update-server" if the file can be read, is not empty and
// holds no slash, blank, tab or other white space or control character; else the default.
std::string updateServer(const std::string& dataDir);

}  // namespace veltrune
