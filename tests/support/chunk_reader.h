// A Reader for tests: hands out its text in pieces of at most `step` bytes (or of the given
// sizes in turn, over and over), then Eof, so the code under test meets a stream that arrives
// in pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bufio.h"

namespace veltrune::testing {

class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string text, std::size_t step)
      : ChunkReader(std::move(text), std::vector<std::size_t>{step}) {}
  // Piece i is at most steps[i % steps.size()] bytes; a step of 0 counts as 1.
  ChunkReader(std::string text, std::vector<std::size_t> steps)
      : text_(std::move(text)), steps_(std::move(steps)) {
    if (steps_.empty()) steps_.push_back(1);
  }

  Expected<std::size_t> read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return std::unexpected(eofError());
    std::size_t step = std::max<std::size_t>(steps_[reads_++ % steps_.size()], 1);
    std::size_t n = std::min({buf.size(), step, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::vector<std::size_t> steps_;
  std::size_t reads_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace veltrune::testing
