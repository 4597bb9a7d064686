// The files the service keeps between runs: "resume.json" (a kept session) and "update-server".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/buildinfo.h"
#include "service/daemon/resume_file.h"
#include "service/daemon/update_server.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Covers the round trip of resume.json through saveResume and takeResume, and the choice
// updateServer makes from the update-server file. Inputs are planted with writeFile or saved by
// the code under test, and results are judged both by what comes back and by what is left on disk.
// Time comes from a ManualClock, so a record's age is exact to the second. Files live in a
// TempDir, which keeps the tests apart from each other.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on file before the code
// under test opens it.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The iterator gives no fixed order, so compare the result directly just for folders with at most
// one entry.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ResumeFile, SavedCompactlyInKeyOrderWithMode0600ByRename) {
  TempDir dir;
  // Milliseconds: 1700000123456 is saved as ts 1700000123, the fraction dropped.
  ManualClock clock(1'700'000'123'456);
  fs::path file = dir.path() / "resume.json";
  writeFile(file, "old");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Being open also keeps the old inode in use, so the new file cannot be given the same number
  // and spoil the st_ino comparison.
  std::ifstream old(file);  // still reads the old file once the new one is in place

  ASSERT_TRUE(saveResume(dir.path(), "vpn.example", "alice", "tok\"en", clock));
  EXPECT_EQ(readAll(file),
            R"({"server":"vpn.example","user":"alice","token":"tok\"en","ts":1700000123})");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // A new file renamed over the old one, not the old one rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  std::string oldText;
  std::getline(old, oldText);
  EXPECT_EQ(oldText, "old");
  // No temporary file may stay behind beside the result.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"resume.json"});

  KeptSession kept = takeResume(dir.path(), clock);
  EXPECT_TRUE(kept.valid);
  EXPECT_EQ(kept.server, "vpn.example");
  EXPECT_EQ(kept.user, "alice");
  EXPECT_EQ(kept.token, "tok\"en");
  EXPECT_EQ(kept.ts, 1700000123);
  EXPECT_FALSE(fs::exists(file));
}

TEST(ResumeFile, SaveIntoAMissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  ManualClock clock;
  EXPECT_FALSE(saveResume((dir.path() / "gone").string(), "s", "u", "t", clock));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(ResumeFile, TakenOnceAndOnlyWhileFreshAndComplete) {
  constexpr int64_t now = 1'700'000'000;
  // The token is pasted in unescaped, so pass text that needs no JSON escapes.
  auto record = [](int64_t ts, const std::string& token = "t0k") {
    return R"({"server":"vpn","user":"alice","token":")" + token + R"(","ts":)" +
           std::to_string(ts) + "}";
  };
  struct Case {
    std::string name;
    std::string content;
    bool valid;
  };
  // A record is valid at an age of 0 to 480 s, both included. The int64 minimum is there because a
  // plain now - ts would overflow on it.
  const Case cases[] = {
      {"written 479 s ago", record(now - 479), true},
      {"written just now", record(now), true},
      {"written 480 s ago", record(now - 480), true},
      {"written 481 s ago", record(now - 481), false},
      {"written in the future", record(now + 1), false},
      {"far in the past", record(std::numeric_limits<int64_t>::min()), false},
      {"empty token", record(now - 1, ""), false},
      {"keys in another case",
       R"({"Server":"vpn","USER":"alice","Token":"t","TS":)" + std::to_string(now) + "}", true},
      {"no server", R"({"user":"alice","token":"t","ts":)" + std::to_string(now) + "}", false},
      {"ts as text", R"({"server":"vpn","user":"alice","token":"t","ts":"1700000000"})", false},
      {"ts with a fraction", R"({"server":"vpn","user":"alice","token":"t","ts":1700000000.5})",
       false},
      {"token as number", R"({"server":"vpn","user":"alice","token":5,"ts":1700000000})", false},
      {"malformed", R"({"server":"vpn",)", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  TempDir dir;
  // The last millisecond of the second: a record 480 s old is really 480.999 s old and still
  // counts, so age is taken in whole seconds.
  ManualClock clock(now * 1000 + 999);
  fs::path file = dir.path() / "resume.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.content);
    KeptSession kept = takeResume(dir.path(), clock);
    EXPECT_EQ(kept.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(kept.user, "alice");
    }
    // A refused record is removed as well, so it cannot be tried again.
    EXPECT_FALSE(fs::exists(file));
  }
  // No file at all.
  EXPECT_FALSE(takeResume(dir.path(), clock).valid);
}

TEST(UpdateServer, AHostFromTheFileElseTheDefault) {
  const std::string fallback = build::defaultServer;
  struct Case {
    // nullopt means no file is written, unlike "", which is an empty file.
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"host:8443\n", "host:8443"},
      {"  updates.example.net \t\r\n", "updates.example.net"},
      {"https://host/path\n", fallback},
      {"two words\n", fallback},
      {"tab\there", fallback},
      {"host\nsecond line\n", fallback},
      {"", fallback},
      {" \n", fallback},
      {std::string(5000, 'a'), fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    // A fresh folder each time, or the nullopt case would find the file of the case before.
    TempDir dir;
    if (c.file) writeFile(dir.path() / "update-server", *c.file);
    SCOPED_TRACE(c.file.value_or("(no file)"));
    EXPECT_EQ(updateServer(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace veltrune
