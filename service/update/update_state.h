// What the service knows about updates. The daemon holds one (under its mutex) and sends it to
// the app inside the status reply as "update", with the public fields in this order.
#pragma once

#include <cstdint>
#include <string>

namespace veltrune {

struct UpdateState {
  std::string Current;      // the service's version; filled only in the status reply
  std::string Latest;       // the version named by the last valid manifest, newer or not
  std::string Version;      // the version whose package is ready, empty when none
  std::string Notes;        // release notes of that version
  bool Ready = false;       // a verified package newer than the service is in the update folder
  bool Checking = false;    // a check was requested or is running
  bool Installing = false;  // an install is running
  int64_t Checked = 0;      // when the last check ended, Unix seconds; 0 before the first
  std::string Error;        // the error of the last check or install
  // Not sent to the app.
  std::string file;  // full path of the ready package
  std::string sha;   // its SHA-256 digest, 64 lower-case hex digits
};

}  // namespace veltrune
