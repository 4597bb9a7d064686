// The installation's device identifier, kept in the file "device-id" of a data directory so
// that it survives restarts.
//
//   std::string id = loadDeviceID("/Library/Application Support/Veltrune");
#pragma once

#include <filesystem>
#include <string>

namespace veltrune {

// Returns the identifier stored in dataDir/device-id when that file holds exactly 32 bytes
// after trimming white space (the content is not checked further). Otherwise draws a new one
// (32 lower-case hex digits from 16 secure random bytes), creates dataDir (mode 0755) and writes
// the identifier and a line feed to the file (mode 0644); failures there are ignored and the
// new identifier is returned all the same. Never fails.
std::string loadDeviceID(const std::filesystem::path& dataDir);

}  // namespace veltrune
