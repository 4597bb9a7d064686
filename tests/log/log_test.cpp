/*
 * Checks the log through the files it leaves behind: a test opens one or more sinks with LogTo,
 * writes with Logf and reads the text back. Sinks add up within the process, so a line also
 * reaches files opened by earlier tests, and each test looks only at its own directory. What needs
 * a process without sinks, or one that exits, runs as a death test. The time prefix is checked
 * apart from any sink, on fixed times.
 */
#include "service/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrune {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards. Sinks stay open for the life of the process,
// so each test writes to files of its own and reads only those.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltrune-log-XXXXXX").string();
    // mkdtemp writes the real name over the X's in tmpl, so dir_ can be set only after it
    // succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Sinks may still have these files open; removing them takes away the names without disturbing
  // the open descriptors.
  void TearDown() override { fs::remove_all(dir_); }

  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
};

// The first group captures the message without its time prefix.
const std::regex prefixedLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*)$)");

TEST_F(LogTest, RotatesOnlyAFileLargerThanOneMebibyte) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 1048576 bytes is exactly one mebibyte and must stay; a single byte more rotates.
  for (Case c : {Case{1048576, false}, Case{1048577, true}}) {
    SCOPED_TRACE(c.size);
    fs::path path = dir_ / ("service-" + std::to_string(c.size) + ".log");
    fs::path old = path.string() + ".1";
    // Both temporary streams close at the end of their statements, so the contents are on disk
    // before LogTo looks at the size.
    std::ofstream(old) << "older generation\n";
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');

    ASSERT_TRUE(LogTo(path.string()));
    Logf("after open {}", c.size);

    std::string text = readFile(path);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);  // replaced the older generation
      ASSERT_EQ(lines(text).size(), 1u);
      EXPECT_TRUE(std::regex_match(text, std::regex(R"(^.{24}after open 1048577\n$)")));
    } else {
      EXPECT_EQ(readFile(old), "older generation\n");
      EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x'));
      // The old content has no line feed, so the new line starts right at offset size, and its
      // message follows 24 characters of prefix.
      EXPECT_EQ(text.substr(c.size + 24), "after open 1048576\n");
    }
  }
}

TEST_F(LogTest, CreatesMissingDirectoriesAndLeavesExistingOnesAlone) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  mode_t oldMask = ::umask(0);  // so the modes asked for are the modes found
  fs::path direct = dir_ / "direct.log", nested = dir_ / "a" / "b" / "service.log";
  // Both results are kept and asserted later, so that a failure cannot leave the test before the
  // process's umask is restored.
  bool openedDirect = bool(LogTo(direct.string())), openedNested = bool(LogTo(nested.string()));
  ::umask(oldMask);
  ASSERT_TRUE(openedDirect && openedNested);
  Logf("hello");

  auto mode = [](const fs::path& p) {
    // A path that cannot be examined gives 0, which matches none of the expected modes.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "a"), 0755u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(mode(nested), 0644u);
  EXPECT_EQ(lines(readFile(nested)).size(), 1u);
  // Equal contents include the time, so both sinks must get one and the same prefix for a line.
  EXPECT_EQ(readFile(direct), readFile(nested));
}

TEST_F(LogTest, OpenFailureIsReturned) {
  // A directory already has the name, so it cannot be opened as a file for writing, whatever the
  // user's rights.
  fs::create_directory(dir_ / "taken");
  auto r = LogTo((dir_ / "taken").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("taken"), std::string::npos);
}

// The zone is set to UTC first, so that the expected strings hold on a machine in any time zone.
TEST(LogTimePrefix, HasTheFixedTwentyFourCharacterForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    int64_t millis;
    const char* want;
  };
  for (Case c :
       {Case{1772355907042, "2026-03-01 09:05:07.042 "},
        Case{946684799999, "1999-12-31 23:59:59.999 "}, Case{0, "1970-01-01 00:00:00.000 "}}) {
    EXPECT_EQ(logTimePrefix(c.millis), c.want);
  }
}

TEST_F(LogTest, EverySinkGetsWholeLinesInTheSameOrderFromManyThreads) {
  fs::path a = dir_ / "a.log", b = dir_ / "b.log";
  ASSERT_TRUE(LogTo(a.string()));
  ASSERT_TRUE(LogTo(b.string()));

  constexpr int threads = 6, perThread = 300;
  // Long lines make it likelier that a write broken up by another thread shows as a line that does
  // not match.
  const std::string filler(300, '.');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) Logf("writer {} line {} {}", t, i, filler);
    });
  }
  for (auto& w : writers) w.join();

  std::string textA = readFile(a);
  EXPECT_EQ(textA, readFile(b));
  std::map<int, int> next;  // per writer, the next line number expected
  const std::regex body(R"(writer (\d+) line (\d+) (\.+))");
  for (const auto& l : lines(textA)) {
    std::smatch m, mb;
    ASSERT_TRUE(std::regex_match(l, m, prefixedLine)) << l;
    std::string msg = m[1];
    ASSERT_TRUE(std::regex_match(msg, mb, body)) << l;
    ASSERT_EQ(mb[3].length(), 300) << l;
    int t = std::stoi(mb[1]);
    // Counters start at 0 in the map, so a lost, repeated or reordered line of a writer breaks the
    // count. Order between different writers is left free.
    EXPECT_EQ(std::stoi(mb[2]), next[t]++);
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread);
}

// The death-test child runs in a fresh process, so no sink from another test exists there.
TEST(LogDeathTest, LinesBeforeTheFirstSinkGoNowhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logf("nobody sees this");
        std::fputs("only this", stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^only this$");
}

TEST(LogDeathTest, FatalWritesToStderrAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A child that died from a signal or exited with another status would fail here even with the
  // right text.
  EXPECT_EXIT(fatal("bad prefix {}", quoted("10.0.0.0/33")), ::testing::ExitedWithCode(1),
              "^bad prefix \"10.0.0.0/33\"\n$");
}

}  // namespace
}  // namespace veltrune
