// The version manifest on the update host ("version-mac.json", "version-linux.json"):
//   {"version":"1.0.1","file":"Veltrune-1.0.1.deb","sha256":"<64 hex digits>","notes":"..."}
// Keys are matched without regard to letter case (an exact match first); unknown keys are
// ignored. A manifest that breaks any requirement is rejected as a whole.
#pragma once

#include <span>
#include <string>

#include "common/error.h"

namespace veltrune {

struct VersionManifest {
  std::string version;  // dot-separated decimal numbers, e.g. "1.0.1"
  std::string file;     // the package's name under "/download/" on the host
  std::string sha256;   // its digest, 64 lower-case hex digits
  std::string notes;
};

// packageSuffix: what file must end with (".pkg", ".deb", letter case as written). The error
// text says only what was wrong; callers report the rejection as a whole.
Expected<VersionManifest> parseManifest(std::string_view body, const std::string& packageSuffix);

}  // namespace veltrune
