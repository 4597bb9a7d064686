/*
 * Puts a fixed-size buffer between callers and a byte stream in each direction. Reads consume the
 * range from start_ to end_ and refill it when it runs dry; writes collect n_ bytes until the
 * buffer is full or flush is called, so the tail of a message needs a flush to leave.
 */
#include "common/bufio.h"

#include <algorithm>
#include <cstring>

namespace veltrune {

BufferedReader::BufferedReader(Reader& src, std::size_t size) : src_(src), buf_(size) {}

Result BufferedReader::fill() {
  // Both callers arrive with nothing unread, so this just resets the range and the source gets the
  // whole buffer to read into, never an empty span.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = src_.read(std::span(buf_).subspan(end_));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return {};
}

Expected<std::size_t> BufferedReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (buffered() == 0) {
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) return src_.read(buf);
    start_ = end_ = 0;
    if (auto r = fill(); !r) return std::unexpected(r.error());
  }
  std::size_t n = std::min(buf.size(), buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result BufferedReader::readFull(std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrorKind::Eof) && got > 0) return std::unexpected(unexpectedEofError());
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

Expected<std::string> BufferedReader::readLine(std::size_t maxLen) {
  std::string line;
  for (;;) {
    auto* begin = buf_.data() + start_;
    auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', buffered()));
    std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : buffered();
    // The line feed counts towards the limit: with maxLen 5, "abcd" and its line feed pass, while
    // "abcde" and its line feed fail.
    if (line.size() + take > maxLen) return fail("line too long");
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (nl) return line;
    if (auto r = fill(); !r) {
      if (r.error().is(ErrorKind::Eof) && !line.empty()) {
        return std::unexpected(unexpectedEofError());
      }
      return std::unexpected(r.error());
    }
  }
}

BufferedWriter::BufferedWriter(Writer& dst, std::size_t size) : dst_(dst), buf_(size) {}

Result BufferedWriter::write(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    // Bypassing the buffer is allowed only while it is empty, or these bytes would overtake
    // earlier ones. With 1000 of 65536 bytes held, a 70000-byte write copies 64536, flushes, and
    // buffers the remaining 5464.
    if (n_ == 0 && buf.size() >= buf_.size()) return dst_.write(buf);
    std::size_t take = std::min(buf.size(), buf_.size() - n_);
    std::memcpy(buf_.data() + n_, buf.data(), take);
    n_ += take;
    buf = buf.subspan(take);
    if (n_ == buf_.size()) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result BufferedWriter::flush() {
  if (n_ == 0) return {};
  auto r = dst_.write(std::span(buf_).first(n_));
  // Cleared even when the write failed, so a later flush does not send these bytes again.
  n_ = 0;
  return r;
}

}  // namespace veltrune
