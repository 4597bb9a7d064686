// "resume.json" in the update folder: a session the service kept when it was stopped (for an
// update, or with the "keep-session" marker), picked up once by the next start.
//
//   saveResume(updateDir, server, user, token, clock);     // at the stop
//   KeptSession s = takeResume(updateDir, clock);           // at the next start; file deleted
//   if (s.valid) tunnel.Resume(s.server, s.user, s.token);
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace veltrune {

// How long after it was written a kept session may be resumed, in seconds.
inline constexpr int64_t resumeLifetimeSeconds = 480;

// The file name inside the update folder.
inline constexpr const char* resumeFileName = "resume.json";

struct KeptSession {
  std::string server;
  std::string user;
  std::string token;
  int64_t ts = 0;
  bool valid = false;  // parsed, 0..480 s old, server, user and token all non-empty

  KeptSession() = default;
  KeptSession(const KeptSession&) = delete;
  KeptSession& operator=(const KeptSession&) = delete;
  KeptSession(KeptSession&&) = default;
  KeptSession& operator=(KeptSession&&) = default;
  // Overwrites the token with zeros.
  ~KeptSession();
};

// Writes {"server":...,"user":...,"token":...,"ts":now} compactly, mode 0600, replacing an old
// file: first into a temporary file beside it, then renamed into place, so the file is never
// half written. The service ignores a failure; it is returned for the tests.
Result saveResume(const std::string& updateDir, const std::string& server, const std::string& user,
                  const std::string& token, Clock& clock);

// Reads and deletes the file (whatever it holds, so a session is resumed at most once).
// Missing, unreadable or malformed files, a ts in the future or older than the lifetime, and
// empty texts all give valid == false.
KeptSession takeResume(const std::string& updateDir, Clock& clock);

}  // namespace veltrune
