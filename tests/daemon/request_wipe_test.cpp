// A request's password leaves no copy behind in freed memory, whether the request is good, bad
// or cut off: the JSON parser's own buffers (the text of each token, the message of a parse
// error) never hold it. The password is long enough that those buffers must grow.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/daemon/control_request.h"
#include "tests/support/freed_heap_scan.h"

namespace veltrune {
namespace {

// A printable secret of n bytes that no other text of the test contains.
std::string secret(std::size_t n, char seed) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[(i * 13 + seed + i / 62) % 62];
  return s;
}

TEST(ControlRequestWipe, NoFreedBufferHoldsThePassword) {
  const std::string head = secret(1500, 'h'), tail = secret(1500, 't');
  // As sent, with escapes in the middle, and as read.
  const std::string sent = head + R"(\"\\\/\u00e9\ud83d\ude00)" + tail;
  const std::string read = head + "\"\\/\xc3\xa9\xf0\x9f\x98\x80" + tail;
  const std::vector<std::string> needles = {head.substr(700, 32), tail.substr(700, 32)};

  struct Case {
    std::string name, line;
    bool good;
  } const cases[] = {
      {"connect", R"({"cmd":"connect","server":"vpn","user":"alice","password":")" + sent + "\"}\n",
       true},
      // Keys match as everywhere: the exact spelling first, else the first in byte order.
      {"the exact key among others",
       R"({"PASSWORD":"x","cmd":"connect","password":")" + sent + R"(","Password":null})", true},
      {"keys in other letter cases",
       R"({"pASSWORD":"x","cmd":"connect","Password":")" + sent + R"("})", true},
      {"a text, but another key is a number", R"({"password":")" + sent + R"(","cmd":5})", false},
      {"invalid JSON after it", R"({"password":")" + sent + R"(",})", false},
      {"an invalid escape inside it", R"({"password":")" + head + R"(\x)" + tail + R"("})", false},
      {"invalid UTF-8 inside it", R"({"password":")" + head + "\xff" + tail + R"("})", false},
      {"a line feed inside it", R"({"password":")" + head + "\n" + tail + R"("})", false},
      {"cut off inside it", R"({"cmd":"connect","password":")" + head + R"(\u00e9)" + tail, false},
      {"cut off in an escape", R"({"cmd":"connect","password":")" + head + R"(\u00)", false},
      {"cut off after it", R"({"cmd":"connect","password":")" + sent + "\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FreedHeapScan scan(needles);
    {
      std::optional<ControlRequest> req = parseControlRequest(c.line);
      ASSERT_EQ(req.has_value(), c.good);
      if (req) {
        EXPECT_EQ(req->cmd, "connect");
        EXPECT_TRUE(req->password == read) << "a password of " << req->password.size() << " bytes";
      }
    }
    EXPECT_EQ(scan.finds(), 0);
  }
}

}  // namespace
}  // namespace veltrune
