// The upgrade response reader over a stream that arrives in pieces of fuzzed sizes: the result
// is the same as when the whole answer arrives at once (head, body, error text, and for a 101
// the bytes left for the frames), a body never exceeds its limit, and a head that reads has a
// status from 100 to 999 and header names without blanks.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "service/engine/http_response.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/chunk_reader.h"

namespace {

using namespace veltrune;

struct Outcome {
  bool ok = false;
  std::string error;
  HttpResponseHead head;
  std::string body;
  std::string rest;  // what a 101 leaves unread
};

std::string rest(BufferedReader& br) {
  std::string out;
  uint8_t b[4096];
  while (auto n = br.read(b)) out.append(reinterpret_cast<char*>(b), *n);
  return out;
}

// What the handshake does with an answer: the head, then the refusal's body or the frames.
Outcome readAnswer(const std::string& stream, std::vector<std::size_t> steps, std::size_t limit) {
  testing::ChunkReader src(stream, std::move(steps));
  BufferedReader br(src);
  Outcome o;
  auto head = readResponseHead(br);
  if (!head) {
    o.error = head.error().text();
    return o;
  }
  o.ok = true;
  o.head = *head;
  if (head->status == 101) {
    o.rest = rest(br);
  } else {
    o.body = readResponseBody(br, *head, limit);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> steps(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& s : steps) s = in.ConsumeIntegralInRange<std::size_t>(1, 300);
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 9000);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  Outcome pieces = readAnswer(stream, steps, limit);
  Outcome whole = readAnswer(stream, {stream.size()}, limit);

  FUZZ_CHECK(pieces.ok == whole.ok, "the same answer whatever the pieces");
  FUZZ_CHECK(pieces.error == whole.error, "the same error whatever the pieces");
  if (!pieces.ok) return 0;
  FUZZ_CHECK(pieces.head.status == whole.head.status && pieces.head.reason == whole.head.reason &&
                 pieces.head.headers == whole.head.headers,
             "the same head whatever the pieces");
  FUZZ_CHECK(pieces.body == whole.body, "the same body whatever the pieces");
  FUZZ_CHECK(pieces.rest == whole.rest, "the same frames left whatever the pieces");
  FUZZ_CHECK(pieces.body.size() <= limit, "the body keeps to its limit");
  FUZZ_CHECK(pieces.head.status >= 100 && pieces.head.status <= 999, "a three-digit status");
  for (const auto& [name, value] : pieces.head.headers) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(" \t") == std::string::npos, "header name");
  }
  return 0;
}
