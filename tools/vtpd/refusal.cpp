/*
 * Builds a refusal as one string, headers and body together, and hands it to the writer in a
 * single call. The framing names convert both ways between text and enum, so the two functions
 * must be kept in step.
 */
#include "tools/vtpd/refusal.h"

#include <fmt/format.h>

namespace vtpd {

std::optional<BodyFraming> parseFraming(std::string_view name) {
  if (name == "length") return BodyFraming::Length;
  if (name == "chunked") return BodyFraming::Chunked;
  if (name == "close") return BodyFraming::Close;
  return std::nullopt;
}

std::string_view framingName(BodyFraming f) {
  switch (f) {
    case BodyFraming::Length:
      return "length";
    case BodyFraming::Chunked:
      return "chunked";
    case BodyFraming::Close:
      return "close";
  }
  return "?";
}

// Tests whether rawBody is set, not its length, so an empty raw body replaces the JSON with
// nothing.
std::string Refusal::body() const { return rawBody ? *rawBody : vtp::ToJson(error); }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

veltrune::Result writeRefusal(veltrune::Writer& w, const Refusal& r) {
  std::string b = r.body();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reasonPhrase(r.status));
  out += r.rawBody ? "Content-Type: text/plain; charset=utf-8\r\n"
                   : "Content-Type: application/json\r\n";
  // The header repeats the record's retryAfter, so it is left out when a raw body replaces that
  // record or the value is not positive.
  if (!r.rawBody && r.error.retryAfter > 0) {
    out += fmt::format("Retry-After: {}\r\n", r.error.retryAfter);
  }
  switch (r.framing) {
    case BodyFraming::Length:
      out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", b.size());
      out += b;
      break;
    case BodyFraming::Chunked: {
      out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // A body of 5 bytes becomes chunks of 2 and 3. One byte splits into 0 and 1, and the empty
      // part must be skipped because a chunk of size zero ends the body.
      std::size_t half = b.size() / 2;
      for (std::string_view part :
           {std::string_view(b).substr(0, half), std::string_view(b).substr(half)}) {
        if (!part.empty()) out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
      }
      out += "0\r\n\r\n";
      break;
    }
    case BodyFraming::Close:
      out += "Connection: close\r\n\r\n";
      out += b;
      break;
  }
  return w.write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

}  // namespace vtpd
