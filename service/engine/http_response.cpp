/*
 * Parses an HTTP/1.x answer line by line, then collects a bounded part of its body as text. The
 * head parser takes the status line and the headers through one line reader that draws on a shared
 * byte budget, and it stops right after the empty line. The body reader must therefore run next on
 * the same reader, with the head just parsed, because that head decides how the body is delimited.
 * Failures in the head reach the caller as errors, while a body that breaks off is simply shorter.
 */
#include "service/engine/http_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "common/format.h"
#include "common/netaddr.h"
#include "common/text.h"

namespace veltrune {

namespace {

constexpr std::size_t maxHeadBytes = 64 * 1024;

// Removes one LF and then one CR, so lines ending in a bare LF are accepted too.
std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One line of the head; the end of the stream here means the answer was cut short.
Expected<std::string> readHeadLine(BufferedReader& br, std::size_t& budget) {
  // The budget covers the whole head, line ends included, so many short lines exhaust it just as
  // one long line does.
  auto line = br.readLine(budget);
  if (!line) {
    if (line.error().is(ErrorKind::Eof)) return std::unexpected(unexpectedEofError());
    if (line.error().text() == "line too long") return fail("HTTP response head too large");
    return std::unexpected(line.error());
  }
  budget -= line->size();
  return std::string(stripLineEnd(*line));
}

// The whole text must be digits: a sign, a space or a value beyond 64 bits fails.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Appends up to n bytes from br to out; stops early at the end of the stream or an error.
// Returns whether all n bytes came.
bool readUpTo(BufferedReader& br, std::size_t n, std::string& out) {
  uint8_t chunk[4096];
  while (n > 0) {
    // Asking for no more than n leaves the bytes behind this part in the reader for the next call.
    auto got = br.read(std::span(chunk, std::min(n, sizeof chunk)));
    if (!got) return false;
    out.append(reinterpret_cast<const char*>(chunk), *got);
    n -= *got;
  }
  return true;
}

void readChunked(BufferedReader& br, std::size_t limit, std::string& out) {
  for (;;) {
    auto line = br.readLine(4096);
    if (!line) return;
    // A chunk extension is cut off before parsing: "1a;x=y" gives "1a", which is 26 bytes.
    auto sizeText = trimSpace(stripLineEnd(*line).substr(0, line->find(';')));
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || p != sizeText.data() + sizeText.size()) return;
    if (size == 0) return;
    // Never zero here: the caller returns early on a zero limit, and a chunk that fills the room
    // ends the loop. With a limit of 8192 and 8000 bytes held, a chunk of 512 adds 192 and reading
    // stops.
    std::size_t room = limit - out.size();
    if (!readUpTo(br, std::min<uint64_t>(size, room), out) || size >= room) return;
    auto end = br.readLine(2);
    if (!end || !stripLineEnd(*end).empty()) return;
  }
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

Expected<HttpResponseHead> readResponseHead(BufferedReader& br) {
  std::size_t budget = maxHeadBytes;
  auto statusLine = readHeadLine(br, budget);
  if (!statusLine) return std::unexpected(statusLine.error());

  // HTTP/1.x SP 3DIGIT [SP reason]
  std::string_view s = *statusLine;
  HttpResponseHead head;
  // The shortest valid line, "HTTP/1.1 101", has 12 characters; the length is tested first because
  // the later tests index into the line.
  if (s.size() < 12 || !s.starts_with("HTTP/1.") ||
      !std::isdigit(static_cast<unsigned char>(s[7])) || s[8] != ' ' ||
      (s.size() > 12 && s[12] != ' ')) {
    return fail("malformed HTTP response " + quoted(s));
  }
  std::string_view code = s.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("malformed HTTP status code " + quoted(code));
  }
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Three digits can still be too small: "099" gives 99.
  if (head.status < 100) return fail("malformed HTTP status code " + quoted(code));
  if (s.size() > 13) head.reason = s.substr(13);

  for (;;) {
    auto line = readHeadLine(br, budget);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    if ((*line)[0] == ' ' || (*line)[0] == '\t') {
      // An obsolete folded continuation of the previous header's value.
      if (head.headers.empty()) return fail("malformed MIME header line: " + quoted(*line));
      head.headers.back().second += ' ';
      head.headers.back().second += trimSpace(*line);
      continue;
    }
    auto colon = line->find(':');
    std::string_view name = std::string_view(*line).substr(0, colon);
    if (colon == std::string::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos) {
      return fail("malformed MIME header line: " + quoted(*line));
    }
    head.headers.emplace_back(std::string(name),
                              std::string(trimSpace(std::string_view(*line).substr(colon + 1))));
  }

  // Checked here so that readResponseBody can parse the same value again without testing the
  // result.
  if (auto cl = head.header("Content-Length")) {
    uint64_t n = 0;
    if (!parseDecimal(*cl, n)) return fail("bad Content-Length " + quoted(*cl));
  }
  return head;
}

std::string readResponseBody(BufferedReader& br, const HttpResponseHead& head, std::size_t limit) {
  std::string out;
  if (head.status / 100 == 1 || head.status == 204 || head.status == 304 || limit == 0) return out;
  // Chunked coding is tried first, so it wins over a Content-Length in the same head.
  if (auto te = head.header("Transfer-Encoding")) {
    std::string lower(*te);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("chunked") != std::string::npos) {
      readChunked(br, limit, out);
      return out;
    }
  }
  if (auto cl = head.header("Content-Length")) {
    uint64_t n = 0;
    parseDecimal(*cl, n);
    readUpTo(br, std::min<uint64_t>(n, limit), out);
    return out;
  }
  readUpTo(br, limit, out);
  return out;
}

}  // namespace veltrune
