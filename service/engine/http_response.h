// Reading an HTTP/1.1 response from a buffered stream: the status line and headers, and for a
// response that carries one, a bounded part of its body. Whatever follows the head of a
// response without a body (101 Switching Protocols) stays unread in the reader.
//
//   auto head = readResponseHead(br);           // head->status == 101, head->header("Upgrade")
//   auto body = readResponseBody(br, *head, 8192);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bufio.h"
#include "common/error.h"

namespace veltrune {

struct HttpResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The value of the first header named name (ignoring letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// Reads the status line and the header lines up to the empty line. Fails on a stream that
// ends first, a malformed line, or a head larger than 64 KiB.
Expected<HttpResponseHead> readResponseHead(BufferedReader& br);

// Reads at most limit bytes of the body that follows head: chunked, by Content-Length, or up to
// the end of the stream. A 1xx, 204 or 304 response has no body. A read error or a malformed
// chunk ends the body early; the bytes read until then are returned.
std::string readResponseBody(BufferedReader& br, const HttpResponseHead& head, std::size_t limit);

}  // namespace veltrune
