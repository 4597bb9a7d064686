#include "service/net/sh.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrune {
namespace {

struct ShCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string output;
  std::string error;  // empty: success
};

TEST(Sh, OutputAndErrorText) {
  const ShCase cases[] = {
      {"both streams, trimmed",
       "/bin/sh",
       {"-c", "echo '  out'; echo err >&2; echo"},
       "out\nerr",
       ""},
      {"non-zero exit",
       "/bin/sh",
       {"-c", "echo ' oops '; exit 3"},
       "oops",
       "sh -c echo ' oops '; exit 3: exit status 3 oops"},
      {"killed by a signal",
       "/bin/sh",
       {"-c", "kill -KILL $$"},
       "",
       "sh -c kill -KILL $$: signal: Killed "},
      {"arguments reach the program unchanged, no shell",
       "/bin/echo",
       {"$HOME;", "|", "`id`"},
       "$HOME; | `id`",
       ""},
      {"missing program",
       "/nonexistent/route",
       {"-n", "add"},
       "",
       "route -n add: start /nonexistent/route: No such file or directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh(c.program, c.args);
    EXPECT_EQ(r.output, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result.has_value()) << r.result.error().text();
    } else {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().text(), c.error);
    }
  }
}

TEST(Sh, InheritsTheEnvironment) {
  ::setenv("VELTRUNE_SH_PROBE", "from-parent", 1);
  EXPECT_EQ(sh("/bin/sh", {"-c", "echo $VELTRUNE_SH_PROBE"}).output, "from-parent");
}

TEST(RunCommand, FeedsStandardInput) {
  auto run = runCommand("/bin/cat", {}, "d.init\nquit\n");
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.output, "d.init\nquit");

  // A program that never reads its input still ends normally.
  run = runCommand("/bin/true", {}, std::string(8000, 'x'));
  EXPECT_TRUE(run.ok()) << run.failure;

  run = runCommand("/bin/cat", {}, std::string(20 * 1024, 'x'));
  EXPECT_EQ(run.failure, "input too large");
}

}  // namespace
}  // namespace veltrune
