// A Reader for tests: hands out its text in pieces of at most `step` bytes, then Eof, so the
// code under test meets a stream that arrives in pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "common/bufio.h"

namespace veltrune::testing {

class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}

  Expected<std::size_t> read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return std::unexpected(eofError());
    std::size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace veltrune::testing
