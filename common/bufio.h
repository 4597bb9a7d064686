// Byte streams and their buffered reader and writer.
//
// A Reader returns at least one byte per successful read, or an error (Eof at the end of the
// stream). BufferedReader adds exact reads with the end-of-stream rules of the wire protocol:
// a stream that ends before the first byte of readFull gives Eof, one that ends after some of
// the bytes gives UnexpectedEof; a short read is never returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace veltrune {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (at least 1), or returns an error.
  virtual Expected<std::size_t> read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or returns an error.
  virtual Result write(std::span<const uint8_t> buf) = 0;
};

class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& src, std::size_t size = 65536);

  // Reads up to buf.size() bytes: buffered bytes first, then at most one read of the source.
  Expected<std::size_t> read(std::span<uint8_t> buf) override;
  // Reads exactly buf.size() bytes (nothing for an empty buf).
  Result readFull(std::span<uint8_t> buf);
  // Reads one line up to and including "\n"; fails with an error when more than maxLen bytes
  // come without a line feed. At the end of the stream: Eof, or UnexpectedEof after part of a line.
  Expected<std::string> readLine(std::size_t maxLen);
  // Bytes read from the source but not yet consumed.
  std::size_t buffered() const { return end_ - start_; }
  // Those bytes themselves, without consuming them (valid until the next read).
  std::span<const uint8_t> peek() const {
    return std::span<const uint8_t>(buf_).subspan(start_, end_ - start_);
  }

 private:
  Result fill();

  Reader& src_;
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& dst, std::size_t size = 65536);

  // Buffers buf, writing through to the destination when the buffer fills.
  Result write(std::span<const uint8_t> buf) override;
  Result flush();
  std::size_t buffered() const { return n_; }

 private:
  Writer& dst_;
  std::vector<uint8_t> buf_;
  std::size_t n_ = 0;
};

}  // namespace veltrune
