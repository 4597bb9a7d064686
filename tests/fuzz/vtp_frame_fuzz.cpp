// ReadFrame over a stream that arrives in pieces of fuzzed sizes. Every frame read is exactly
// the bytes it took from the stream (BuildFrame gives them back); a header with a reserved byte
// other than 0 fails and takes only its 4 bytes; the stream's end gives Eof before a header or a
// payload and UnexpectedEof inside either, never a short frame. Control payloads go on to their
// readers, and a ping's answer is the same frame with type 3.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tests/support/chunk_reader.h"
#include "vtp/vtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> steps(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& s : steps) s = in.ConsumeIntegralInRange<std::size_t>(1, vtp::MaxFrame + 1);
  const std::string stream = in.ConsumeRemainingBytesAsString();
  const auto* raw = reinterpret_cast<const uint8_t*>(stream.data());

  veltrune::testing::ChunkReader src(stream, steps);
  veltrune::BufferedReader br(src);
  std::vector<uint8_t> buf(vtp::MaxPayload);
  std::size_t pos = 0;  // where the next frame starts in stream
  for (;;) {
    auto f = vtp::ReadFrame(br, buf);
    const std::size_t left = stream.size() - pos;
    if (!f) {
      if (f.error().text() == "vtp: bad frame header") {
        FUZZ_CHECK(left >= vtp::HeaderSize && raw[pos + 1] != 0, "bad header reported");
        pos += vtp::HeaderSize;  // only the header was taken: the next read starts after it
        continue;
      }
      const std::size_t need = left < vtp::HeaderSize
                                   ? vtp::HeaderSize
                                   : vtp::HeaderSize + ((raw[pos + 2] << 8) | raw[pos + 3]);
      if (f.error().is(veltrune::ErrorKind::Eof)) {
        // Before the header, or between a whole header and a payload not yet begun.
        FUZZ_CHECK(left == 0 || (left == vtp::HeaderSize && need > left), "Eof where it may be");
      } else {
        FUZZ_CHECK(f.error().is(veltrune::ErrorKind::UnexpectedEof), "only stream errors");
        FUZZ_CHECK(left > 0 && left < need && left != vtp::HeaderSize, "UnexpectedEof inside");
      }
      break;
    }
    auto rebuilt = vtp::BuildFrame(f->type, f->payload);
    FUZZ_CHECK(rebuilt.size() <= left, "a frame is never longer than the stream");
    FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), raw + pos), "frame bytes kept");
    pos += rebuilt.size();

    switch (f->type) {
      case vtp::FrameConfig:
        (void)vtp::ParseConfig(f->payload);
        break;
      case vtp::FrameBye:
        (void)vtp::ParseBye(f->payload);
        break;
      case vtp::FramePing: {
        auto pong = vtp::BuildPong(f->payload);
        rebuilt[0] = vtp::FramePong;
        FUZZ_CHECK(pong == rebuilt, "a pong repeats the ping");
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
