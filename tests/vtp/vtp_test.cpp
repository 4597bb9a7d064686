/*
 * Checks vtp framing and JSON records in memory, with no socket. A frame is a type byte, a zero
 * byte, a two-byte big-endian payload length and then the payload. The reading tests pass fixed
 * bytes from BytesReader through a BufferedReader into ReadFrame, so the size of a read decides
 * how a frame has to be pieced together. The builder and record tests compare exact bytes or JSON
 * text, which makes field order and spacing part of what they pin down.
 */
#include "vtp/vtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using veltrune::ErrorKind;

// A stream over fixed bytes that hands out at most `chunk` bytes per read, then Eof.
class BytesReader final : public veltrune::Reader {
 public:
  // The default of 3 is smaller than the 4-byte header, so even a header has to be assembled from
  // two reads unless a test asks for larger chunks.
  explicit BytesReader(std::vector<uint8_t> data, std::size_t chunk = 3)
      : data_(std::move(data)), chunk_(chunk) {}
  veltrune::Expected<std::size_t> read(std::span<uint8_t> buf) override {
    // The position stays at the end, so further reads keep answering Eof.
    if (pos_ == data_.size()) return std::unexpected(veltrune::eofError());
    // The count is bounded by the caller's space, the chunk and what is left: at position 15 of
    // 17, a chunk of 3 still gives 2 bytes.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// This is a view, not a copy, so the text must outlive its use. Literals do, and a temporary
// handed straight to a parser lives until that full expression ends.
std::span<const uint8_t> body(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ReadFrame, ReadsFramesInSequenceAndSkipsNothing) {
  // A zero-length ping, an unknown type 7 with a payload, then a data frame.
  BytesReader src({2, 0, 0, 0, 7, 0, 0, 2, 0xaa, 0xbb, 0, 0, 0, 3, 0x45, 1, 2});
  veltrune::BufferedReader br(src, 16);
  std::vector<uint8_t> buf(vtp::MaxPayload);

  auto f = vtp::ReadFrame(br, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FramePing);
  EXPECT_TRUE(f->payload.empty());

  // An unknown type is no error at this level: it is returned with its payload, and the caller
  // decides what to do with it.
  f = vtp::ReadFrame(br, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 7);
  EXPECT_EQ(std::vector<uint8_t>(f->payload.begin(), f->payload.end()),
            (std::vector<uint8_t>{0xaa, 0xbb}));

  f = vtp::ReadFrame(br, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FrameData);
  // The payload is a view into the caller's buffer, so the next ReadFrame into the same buffer
  // overwrites it. Compare or copy it before reading on.
  EXPECT_EQ(f->payload.data(), buf.data());
  EXPECT_EQ(std::vector<uint8_t>(f->payload.begin(), f->payload.end()),
            (std::vector<uint8_t>{0x45, 1, 2}));

  f = vtp::ReadFrame(br, buf);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrorKind::Eof));
}

TEST(ReadFrame, FrameBufferedSaysWhetherTheNextFrameIsAllBuffered) {
  // A ping of 0 bytes, then a data frame of 3 (11 bytes), from a stream that hands out `chunk`
  // bytes per read: after the ping, the data frame is buffered whole only with 11 or more.
  struct Case {
    std::size_t chunk;
    bool afterPing;
  };
  // The ping takes 4 bytes and the data frame 7. A first read of 11 leaves exactly those 7
  // buffered, 10 leaves 6 of them, and 8 leaves just the header.
  for (auto c : {Case{64, true}, Case{11, true}, Case{10, false}, Case{8, false}}) {
    SCOPED_TRACE(c.chunk);
    BytesReader src({2, 0, 0, 0, 0, 0, 0, 3, 0x45, 1, 2}, c.chunk);
    veltrune::BufferedReader br(src, 64);
    std::vector<uint8_t> buf(vtp::MaxPayload);
    // The stream has bytes to give, but none have been read yet. FrameBuffered looks at the buffer
    // without fetching, so the answer is false for every chunk size.
    EXPECT_FALSE(vtp::FrameBuffered(br));
    ASSERT_TRUE(vtp::ReadFrame(br, buf));
    EXPECT_EQ(vtp::FrameBuffered(br), c.afterPing);
    // ReadFrame fetches the rest itself when the data frame is buffered in part, so a false answer
    // means that reading may have to wait, not that it fails.
    ASSERT_TRUE(vtp::ReadFrame(br, buf));
    EXPECT_FALSE(vtp::FrameBuffered(br));
  }
}

TEST(ReadFrame, EndOfStreamErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ErrorKind kind;
  } cases[] = {
      {"empty stream", {}, ErrorKind::Eof},
      {"two header bytes", {0, 0}, ErrorKind::UnexpectedEof},
      {"header without payload", {0, 0, 0, 5}, ErrorKind::Eof},
      {"part of the payload", {0, 0, 0, 5, 1, 2}, ErrorKind::UnexpectedEof},
  };
  // UnexpectedEof means the stream ended inside the header or inside the payload. An end exactly
  // between the two gives plain Eof, the same as an empty stream, so Eof alone does not prove that
  // the last frame was complete.
  for (const auto& c : cases) {
    BytesReader src(c.data);
    veltrune::BufferedReader br(src);
    std::vector<uint8_t> buf(vtp::MaxPayload);
    auto f = vtp::ReadFrame(br, buf);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
  }
}

TEST(ReadFrame, ReservedByteFailsAfterOnlyTheHeader) {
  // The second header byte is 1 where it has to be 0. The next call then finds a pong with one
  // byte, 9, which shows that the failed call consumed exactly the four header bytes.
  BytesReader src({2, 1, 0, 0, 3, 0, 0, 1, 9}, 64);
  veltrune::BufferedReader br(src);
  std::vector<uint8_t> buf(vtp::MaxPayload);
  auto f = vtp::ReadFrame(br, buf);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "vtp: bad frame header");
  f = vtp::ReadFrame(br, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FramePong);
  ASSERT_EQ(f->payload.size(), 1u);
  EXPECT_EQ(f->payload[0], 9);
}

TEST(ReadFrame, LargestPayload) {
  // The length 0xffff is 65535, the most that two bytes can state. The resize keeps these four
  // bytes and fills the rest of the frame with 0x5a.
  std::vector<uint8_t> data{0, 0, 0xff, 0xff};
  data.resize(vtp::MaxFrame, 0x5a);
  BytesReader src(data, 5000);
  veltrune::BufferedReader br(src);
  std::vector<uint8_t> buf(vtp::MaxPayload);
  auto f = vtp::ReadFrame(br, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), vtp::MaxPayload);
  EXPECT_TRUE(
      std::all_of(f->payload.begin(), f->payload.end(), [](uint8_t b) { return b == 0x5a; }));
}

TEST(Frames, Builders) {
  // The number becomes eight big-endian bytes, whatever its size; -1 is written in two's
  // complement as eight 0xff bytes.
  EXPECT_EQ(vtp::BuildPing(0x0102030405060708),
            (std::vector<uint8_t>{2, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(vtp::BuildPing(-1),
            (std::vector<uint8_t>{2, 0, 0, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  const uint8_t p[] = {1, 2, 3};
  EXPECT_EQ(vtp::BuildPong(p), (std::vector<uint8_t>{3, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(vtp::BuildPong({}), (std::vector<uint8_t>{3, 0, 0, 0}));

  std::vector<uint8_t> big(1500, 7);
  auto f = vtp::BuildFrame(vtp::FrameData, big);
  ASSERT_EQ(f.size(), 1504u);
  // 1500 is 5 * 256 + 220, hence the length bytes 5 and 220; with the header the frame has 1504
  // bytes.
  EXPECT_EQ((std::vector<uint8_t>(f.begin(), f.begin() + 4)), (std::vector<uint8_t>{0, 0, 5, 220}));

  auto bye = vtp::GoodbyeFrame();
  // 19 is the byte length of the JSON text that follows.
  std::vector<uint8_t> want{4, 0, 0, 19};
  auto text = bytes(R"({"reason":"logout"})");
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(std::vector<uint8_t>(bye.begin(), bye.end()), want);
}

TEST(Records, ConfigReading) {
  auto c = vtp::ParseConfig(
      body(R"({"session":"tok","user":"ann","ip":"10.8.0.2","prefix":24,"gateway":"10.8.0.1",)"
           R"("dns":["1.1.1.1"],"mtu":1400,"routes":[],"keepalive":5,"timeout":30,"server":"s1",)"
           R"("foo":{"bar":1}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, "tok");
  EXPECT_EQ(c->user, "ann");
  EXPECT_EQ(c->ip, "10.8.0.2");
  EXPECT_EQ(c->prefix, 24);
  EXPECT_EQ(c->gateway, "10.8.0.1");
  // The present flag tells a list that was given from one that was not: routes is [] here and
  // still counts as present, with no items.
  EXPECT_TRUE(c->dns.present);
  EXPECT_EQ(c->dns.items, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(c->mtu, 1400);
  EXPECT_TRUE(c->routes.present);
  EXPECT_TRUE(c->routes.items.empty());
  EXPECT_EQ(c->keepalive, 5);
  EXPECT_EQ(c->timeout, 30);
  EXPECT_EQ(c->server, "s1");

  // Null and missing keys give zero values; null list elements are skipped.
  c = vtp::ParseConfig(
      body(R"({"session":null,"dns":null,"routes":[null,"10.0.0.0/8"],"Mtu":1400})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, "");
  EXPECT_EQ(c->ip, "");
  EXPECT_EQ(c->prefix, 0);
  EXPECT_FALSE(c->dns.present);
  // The key was spelled "Mtu" in the body, so key names match regardless of case.
  EXPECT_EQ(c->mtu, 1400);
  EXPECT_TRUE(c->routes.present);
  EXPECT_EQ(c->routes.items, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c->keepalive, 0);
}

// A known key of the wrong type would otherwise read as an emptied field (a routes text as
// "no routes"), so the whole body does not parse.
TEST(Records, ConfigWithAWrongTypedKeyDoesNotParse) {
  // One bad list element is enough to fail, although null elements are skipped. 1400.0 fails
  // because it is written as a float, "IP" is recognised in spite of its case, and
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer.
  for (const char* b : {
           R"({"routes":"0.0.0.0/0"})",
           R"({"routes":["0.0.0.0/1",{"prefix":"128.0.0.0/1"}]})",
           R"({"dns":"1.1.1.1"})",
           R"({"dns":[1]})",
           R"({"ip":7})",
           R"({"IP":["10.0.0.2"]})",
           R"({"session":false})",
           R"({"user":{}})",
           R"({"gateway":1})",
           R"({"server":[]})",
           R"({"prefix":"24"})",
           R"({"mtu":1400.5})",
           R"({"mtu":1400.0})",
           R"({"keepalive":true})",
           R"({"timeout":18446744073709551615})",
       }) {
    EXPECT_FALSE(vtp::ParseConfig(body(b))) << b;
  }
  // The largest integer that fits still reads as itself (the user of the value bounds it).
  auto c = vtp::ParseConfig(body(R"({"keepalive":9223372036854775807,"timeout":-5})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->keepalive, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c->timeout, -5);
}

TEST(Records, NotAnObjectIsAnError) {
  // Some of these are valid JSON of another kind, such as 42 or null; others are no JSON or are
  // cut short. Both sorts give an error, not a record with empty fields.
  for (const char* b : {"", "nope", "[1,2]", "\"text\"", "42", "null", "{\"a\":1"}) {
    EXPECT_FALSE(vtp::ParseConfig(body(b))) << b;
    EXPECT_FALSE(vtp::ParseBye(body(b))) << b;
    EXPECT_FALSE(vtp::ParseError(body(b))) << b;
  }
}

TEST(Records, ByeAndErrorReading) {
  auto b = vtp::ParseBye(body(R"({"Reason":"maint","message":"ปิดปรับปรุง","reconnect":true})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason, "maint");
  EXPECT_EQ(b->message, "ปิดปรับปรุง");
  EXPECT_TRUE(b->reconnect);
  // A goodbye or a refusal is read even when a key has the wrong type: that key reads as
  // missing.
  b = vtp::ParseBye(body(R"({"reconnect":"yes","message":"ลาก่อน"})"));
  ASSERT_TRUE(b);
  // The text "yes" is not converted: reconnect stays false, while the message beside it is kept.
  EXPECT_FALSE(b->reconnect);
  EXPECT_EQ(b->message, "ลาก่อน");
  auto wrongRetry = vtp::ParseError(body(R"({"error":"เต็ม","retryAfter":"30"})"));
  ASSERT_TRUE(wrongRetry);
  EXPECT_EQ(wrongRetry->error, "เต็ม");
  EXPECT_EQ(wrongRetry->retryAfter, 0);

  auto e = vtp::ParseError(body(R"({"code":"full","error":"เต็ม","retryAfter":30,"x":1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "full");
  EXPECT_EQ(e->error, "เต็ม");
  EXPECT_EQ(e->retryAfter, 30);
}

TEST(Records, FindKeyPrefersTheExactKey) {
  auto j = nlohmann::json::parse(R"({"MTU":1,"mtu":2,"Ip":"a","IP":"b"})");
  ASSERT_NE(vtp::FindKey(j, "mtu"), nullptr);
  // FindKey returns a pointer to the value, or null if there is none. With both "MTU" and "mtu" in
  // the object, the spelling asked for wins.
  EXPECT_EQ(*vtp::FindKey(j, "mtu"), 2);
  EXPECT_EQ(*vtp::FindKey(j, "MTU"), 1);
  auto* ip = vtp::FindKey(j, "ip");
  ASSERT_NE(ip, nullptr);
  // Neither "Ip" nor "IP" is an exact match, and which of the two is found is left open.
  EXPECT_TRUE(*ip == "a" || *ip == "b");
  EXPECT_EQ(vtp::FindKey(j, "mt"), nullptr);
  // A value that is not an object has no keys, so the answer is null and no exception.
  EXPECT_EQ(vtp::FindKey(nlohmann::json::array(), "mtu"), nullptr);
}

TEST(Records, Writing) {
  vtp::Config c;
  c.session = "abc";
  c.ip = "10.0.0.2";
  c.prefix = 24;
  // A present list without items is written as [], while dns, not present, is written as null.
  c.routes.present = true;
  EXPECT_EQ(vtp::ToJson(c),
            R"({"session":"abc","user":"","ip":"10.0.0.2","prefix":24,"gateway":"","dns":null,)"
            R"("mtu":0,"routes":[],"keepalive":0,"timeout":0,"server":""})");
  c.dns = {true, {"1.1.1.1", "8.8.8.8"}};
  // The second argument is the indent width; without it the JSON is one line with no spaces.
  EXPECT_EQ(vtp::ToJson(c, 2),
            "{\n  \"session\": \"abc\",\n  \"user\": \"\",\n  \"ip\": \"10.0.0.2\",\n"
            "  \"prefix\": 24,\n  \"gateway\": \"\",\n  \"dns\": [\n    \"1.1.1.1\",\n"
            "    \"8.8.8.8\"\n  ],\n  \"mtu\": 0,\n  \"routes\": [],\n  \"keepalive\": 0,\n"
            "  \"timeout\": 0,\n  \"server\": \"\"\n}");

  EXPECT_EQ(vtp::ToJson(vtp::Bye{"maint", "ปิด", true}),
            R"({"reason":"maint","message":"ปิด","reconnect":true})");
  // A retryAfter of 0 is left out, but an empty error text is still written, as the next case
  // shows.
  EXPECT_EQ(vtp::ToJson(vtp::Error{"full", "x", 0}), R"({"code":"full","error":"x"})");
  EXPECT_EQ(vtp::ToJson(vtp::Error{"busy", "", 5}), R"({"code":"busy","error":"","retryAfter":5})");

  // What is written reads back the same, absent and empty lists included.
  auto back = vtp::ParseConfig(body(vtp::ToJson(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(vtp::ToJson(*back), vtp::ToJson(c));
}

}  // namespace
