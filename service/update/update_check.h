// One update check: the manifest from the update host and, when it names a newer version, the
// package downloaded into the update folder, verified by its digest and only then given its
// name. Also the clean-up of packages that are no longer useful, run once at service start.
//
//   UpdateState upd;
//   Result r = checkForUpdate(updateClient(), "https://updates.example.net", dir, upd,
//                             platformInstaller());
//   // r failed: upd.Error is "check: ...", "download: ..." or "bad version-linux.json"
//   // else upd.Ready says whether upd.file holds a verified newer package
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "service/update/http_get.h"
#include "service/update/installer_table.h"
#include "service/update/update_state.h"

namespace veltrune {

inline constexpr uint64_t manifestLimit = 16384;
inline constexpr uint64_t packageLimit = 64ull * 1024 * 1024;

// Fetches baseUrl + "/download/" + the manifest and, for a version newer than this program's,
// the package into dir; fills upd as it goes. The error returned is also left in upd.Error.
Result checkForUpdate(const HttpClient& client, const std::string& baseUrl, const std::string& dir,
                      UpdateState& upd, const InstallerTable& table);

// Deletes "Veltrune-*" entries of dir that are partial downloads or not newer than this
// program, logging "removed old update <name>" for each.
void cleanUpdateDir(const std::string& dir, const InstallerTable& table);

}  // namespace veltrune
