// The client's HTTP/1.1 upgrade request: read from the stream, kept byte for byte, and parsed.
//
//   auto req = readUpgradeRequest(br);   // stops after the empty line; frames may follow
//   if (req && req->isTunnelUpgrade()) { auto cred = req->credential(); ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bufio.h"
#include "common/error.h"

namespace vtpd {

struct Credential {
  enum Kind { None, Basic, Bearer } kind = None;
  std::string user;      // Basic
  std::string password;  // Basic
  std::string token;     // Bearer
};

struct UpgradeRequest {
  std::string raw;  // every byte read, request line to the empty line included
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The value of the first header with this name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // GET /connect/v1/tunnel HTTP/1.1 asking to switch to veltrune/1.
  bool isTunnelUpgrade() const;
  // The Authorization header read as Basic (Base64 of user:password) or Bearer; None when it
  // is missing or malformed.
  Credential credential() const;
};

// Reads the request line and the headers. Fails on a stream error, a line over 8192 bytes,
// more than 100 header lines, or a request line that is not three words.
veltrune::Expected<UpgradeRequest> readUpgradeRequest(veltrune::BufferedReader& br);

}  // namespace vtpd
