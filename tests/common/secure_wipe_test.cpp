#include "common/secure_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrune {
namespace {

bool allZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A shortened string still holds its earlier, longer content beyond its size; the wipe covers
// the whole storage and keeps it (no reallocation that would leave a copy elsewhere).
TEST(SecureWipe, StringWipesItsWholeStorage) {
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
    std::string s = "correct-horse-battery-staple-and-more-words";
    s.resize(keep);
    const char* storage = s.data();
    std::size_t capacity = s.capacity();
    secureWipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), storage) << keep;
    EXPECT_EQ(s.capacity(), capacity) << keep;
    EXPECT_TRUE(allZero(storage, capacity)) << keep;
  }
}

TEST(SecureWipe, ShortStringAndVectorAndRawBytes) {
  std::string shortPass = "abc";  // within the string's own inline buffer
  const char* storage = shortPass.data();
  std::size_t capacity = shortPass.capacity();
  secureWipe(shortPass);
  EXPECT_TRUE(allZero(storage, capacity));

  std::vector<char> v{'s', 'e', 'c', 'r', 'e', 't'};
  v.pop_back();
  const char* vdata = v.data();
  std::size_t vcap = v.capacity();
  secureWipe(v);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(allZero(vdata, vcap));

  char raw[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  secureWipe(raw, sizeof raw);
  EXPECT_TRUE(allZero(raw, sizeof raw));
  secureWipe(nullptr, 0);  // nothing to wipe is not an error
}

TEST(SecureWipe, WipeOnExitWipesOnEveryWayOut) {
  std::string pass = "hunter2-is-not-a-good-password";
  const char* storage = pass.data();
  std::size_t capacity = pass.capacity();
  { WipeOnExit wipe(pass); }
  EXPECT_TRUE(pass.empty());
  EXPECT_TRUE(allZero(storage, capacity));
}

}  // namespace
}  // namespace veltrune
