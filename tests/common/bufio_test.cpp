/*
 * Checks buffered reading and writing against in-memory ends, with buffers mostly smaller than the
 * data so that one fill is not enough. Reads must tell a stream that ends part way from one
 * already at its end; writes must reach the sink only at the flush.
 */
#include "common/bufio.h"

#include "tests/support/chunk_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace veltrune {
namespace {


TEST(BufferedReader, ReadFullAcrossChunksAndEndOfStreamRules) {
  testing::ChunkReader src("abcdefg", 2);
  BufferedReader br(src, 4);
  std::array<uint8_t, 5> five{};
  ASSERT_TRUE(br.readFull(five));
  EXPECT_EQ(std::string(five.begin(), five.end()), "abcde");
  std::array<uint8_t, 3> three{};
  auto r = br.readFull(three);  // only "fg" left
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::UnexpectedEof));
  // The failed read used up "fg", so this one finds no byte at all and gets the plain Eof.
  r = br.readFull(three);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Eof));
}

TEST(BufferedReader, ReadLineKeepsTheRestBuffered) {
  testing::ChunkReader src("HTTP/1.1 101 OK\r\n\r\n\x01\x02", 64);
  BufferedReader br(src);
  EXPECT_EQ(br.readLine(100).value(), "HTTP/1.1 101 OK\r\n");
  EXPECT_EQ(br.readLine(100).value(), "\r\n");
  // The two bytes after the blank line belong to whoever reads next, so readLine must not drop
  // them.
  EXPECT_EQ(br.buffered(), 2u);
}

TEST(BufferedReader, ReadLineRefusesOverlongLines) {
  testing::ChunkReader src(std::string(300, 'x') + "\n", 7);
  BufferedReader br(src, 64);
  EXPECT_FALSE(br.readLine(100));
}

// Keeps each write as its own element, so a test can tell one joined write from two small ones.
class SinkWriter : public Writer {
 public:
  Result write(std::span<const uint8_t> buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    return {};
  }
  std::vector<std::string> writes;
};

TEST(BufferedWriter, CollectsUntilFlush) {
  SinkWriter sink;
  BufferedWriter bw(sink, 8);
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(bw.write(abc));
  ASSERT_TRUE(bw.write(abc));
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(bw.buffered(), 6u);
  ASSERT_TRUE(bw.flush());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "abcabc");
}

}  // namespace
}  // namespace veltrune
