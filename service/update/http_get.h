// The HTTPS client of the updates, on libcurl: one easy handle per request, a fresh direct IPv4
// connection each time, redirects handed back as they are (so they fail as a status other than
// 200), and the body size bounded both by the declared length and while reading.
//
//   HttpClient client = updateClient();
//   std::string body;
//   Result r = httpGet(client, "https://host/download/version-linux.json", memorySink(body),
//   16384); if (!r) ...  // "HTTP 404", "too large", "incomplete download" or curl's own text
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/sync.h"

namespace veltrune {

// The settings every update request is made with.
struct HttpClient {
  // Trust: the system's store unless these name a CA file or folder (from SSL_CERT_FILE and
  // SSL_CERT_DIR, which libcurl does not read itself).
  std::string caFile;
  std::string caPath;
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds requestTimeout{300};  // the whole request, body included
  // When set, ends a running request within about a second (the service's stop).
  OneShot* cancel = nullptr;
};

// The client of the update check: the settings above, the trust from the environment.
HttpClient updateClient();

// Takes the body in pieces; an error stops the transfer and is returned by httpGet.
using HttpSink = std::function<Result(std::span<const char>)>;

// A sink that appends to text.
HttpSink memorySink(std::string& text);

// GETs url (https only) into sink, at most limit bytes of body.
Result httpGet(const HttpClient& client, const std::string& url, const HttpSink& sink,
               uint64_t limit);

}  // namespace veltrune
