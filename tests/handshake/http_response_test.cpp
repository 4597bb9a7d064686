/*
 * Feeds canned HTTP responses to the reader of the upgrade answer, in small pieces, so that lines
 * and chunk sizes are split across reads. A ChunkReader supplies the bytes and a BufferedReader
 * sits on top. readResponseHead must come first, because readResponseBody takes its framing from
 * the parsed head and goes on where the head ended. Both share the one BufferedReader, so whatever
 * they leave there is what the next reader gets.
 */
#include "service/engine/http_response.h"

#include "tests/support/chunk_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace veltrune {
namespace {


// Drains br until a read fails, be it at the end of the stream or by an error.
std::string rest(BufferedReader& br) {
  std::string out;
  uint8_t b[256];
  while (auto n = br.read(b)) out.append(reinterpret_cast<char*>(b), *n);
  return out;
}

TEST(HttpResponse, SwitchingProtocolsLeavesTheFollowingBytesUnread) {
  // Two tunnel frames, type 1 with the 2-byte payload {} and type 2 with none: 6 + 4 = 10 bytes,
  // counted explicitly because of the NULs.
  const std::string frames("\x01\x00\x00\x02{}\x02\x00\x00\x00", 10);
  // Step 1 splits every line ending, while 4096 brings head and frames in one piece, so the frames
  // are already buffered when the head ends.
  for (std::size_t step : {1, 7, 4096}) {
    testing::ChunkReader src(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: veltrune/1\r\n"
        "Connection:Upgrade\r\nX-Folded: a\r\n  b\r\n\r\n" +
            frames,
        step);
    BufferedReader br(src);
    auto head = readResponseHead(br);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 101);
    EXPECT_EQ(head->reason, "Switching Protocols");
    EXPECT_EQ(head->header("upgrade"), "veltrune/1");
    EXPECT_EQ(head->header("Connection"), "Upgrade");
    // A folded line is joined to the one before it by a single space.
    EXPECT_EQ(head->header("X-Folded"), "a b");
    EXPECT_EQ(head->header("Missing"), std::nullopt);
    EXPECT_EQ(readResponseBody(br, *head, 8192), "");
    EXPECT_EQ(rest(br), frames) << "step " << step;
  }
}

// A status needs three digits and a value of at least 100: 099 is a bad code, while 2000 spoils
// the whole line. A head cut off before its blank line is an unexpected EOF, even after complete
// lines.
TEST(HttpResponse, MalformedHeadsFail) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected EOF"},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n", "unexpected EOF"},
      {"hello\r\n\r\n", "malformed HTTP response \"hello\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 099 Odd\r\n\r\n", "malformed HTTP status code \"099\""},
      {"HTTP/2 200 OK\r\n\r\n", "malformed HTTP response \"HTTP/2 200 OK\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP response \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: \"no colon here\""},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", "malformed MIME header line: \" folded first\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", "bad Content-Length \"12x\""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP response head too large"},
  };
  for (const auto& c : cases) {
    testing::ChunkReader src(c.text, 5);
    BufferedReader br(src);
    auto head = readResponseHead(br);
    ASSERT_FALSE(head) << c.text.substr(0, 60);
    EXPECT_EQ(head.error().text(), c.error) << c.text.substr(0, 60);
  }
}

TEST(HttpResponse, BodyIsReadByItsFramingUpToTheLimit) {
  // Larger than the limit of 8192. As a chunk size it is written 2328 in hex: 8192 + 768 + 32 + 8
  // = 9000.
  const std::string big(9000, 'x');
  struct Case {
    std::string name;
    std::string response;
    std::size_t limit;
    std::string body;
  } cases[] = {
      {"content-length", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nhello+more", 8192,
       "hello"},
      {"content-length cut at the limit", "HTTP/1.1 500 Oops\r\nContent-Length: 9000\r\n\r\n" + big,
       8192, big.substr(0, 8192)},
      {"content-length longer than the stream",
       "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nabc", 8192, "abc"},
      {"chunked",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;ext=1\r\n{\"co\r\nB\r\nde\":\"full\"}\r\n0\r\n\r\nnext",
       8192, "{\"code\":\"full\"}"},
      {"chunked cut at the limit",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: Chunked\r\n\r\n2328\r\n" + big + "\r\n0\r\n\r\n",
       8192, big.substr(0, 8192)},
      {"chunked with a bad size keeps what came",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked"
       "\r\n\r\n3\r\nabc\r\nzz\r\n",
       8192, "abc"},
      {"until the end of the stream", "HTTP/1.1 429 Slow\r\n\r\nuntil close", 8192, "until close"},
      {"until the end of the stream, cut", "HTTP/1.1 429 Slow\r\n\r\n" + big, 8192,
       big.substr(0, 8192)},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\nnext", 8192, ""},
  };
  for (const auto& c : cases) {
    testing::ChunkReader src(c.response, 3);
    BufferedReader br(src);
    auto head = readResponseHead(br);
    ASSERT_TRUE(head) << c.name;
    // A body that is cut short or badly chunked is no error: what came before the break is
    // returned. Bytes after the framed body, such as "+more", are not part of it.
    EXPECT_EQ(readResponseBody(br, *head, c.limit), c.body) << c.name;
  }
}

}  // namespace
}  // namespace veltrune
