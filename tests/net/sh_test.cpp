#include "service/net/sh.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/clock.h"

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

// The console blocks its control signals on every thread, and a caller may ignore some; a tool
// must still be stoppable with SIGTERM.
TEST(Sh, ToolsStartWithDefaultSignalHandling) {
  const std::vector<std::string> killsItself = {"-c", "kill -TERM $$; echo survived"};
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "caller ignores SIGTERM" : "caller blocks SIGTERM");
    ShOutput r;
    std::thread([&] {
      sigset_t term, old;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      struct sigaction ign {
      }, oldAction{};
      ign.sa_handler = SIG_IGN;
      if (ignore) {
        ::sigaction(SIGTERM, &ign, &oldAction);
      } else {
        ::pthread_sigmask(SIG_BLOCK, &term, &old);
      }
      r = sh("/bin/sh", killsItself);
      if (ignore) ::sigaction(SIGTERM, &oldAction, nullptr);
    }).join();
    ASSERT_FALSE(r.result.has_value()) << r.output;
    EXPECT_EQ(r.result.error().text(), "sh -c kill -TERM $$; echo survived: signal: Terminated ");
  }
}

// A hung tool is killed with everything it started once its limit passes on the given clock;
// here the shell's own child holds the output pipe, which must not keep the run waiting.
TEST(RunCommand, KillsAToolThatOutlivesItsLimit) {
  ManualClock clock;
  std::atomic<bool> done = false;
  std::thread mover([&] {
    while (!done) {
      clock.advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto run = runCommand("/bin/sh", {"-c", "echo started; sleep 60; echo never"}, {},
                        ToolLimit{std::chrono::seconds(20), &clock});
  done = true;
  mover.join();
  EXPECT_EQ(run.failure, "timed out after 20s");
  EXPECT_EQ(run.output, "started");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // Within its limit a tool runs to its end whatever the clock does meanwhile.
  run = runCommand("/bin/sh", {"-c", "sleep 0.2; echo finished"}, {},
                   ToolLimit{std::chrono::seconds(20), &clock});
  EXPECT_TRUE(run.ok()) << run.failure;
  EXPECT_EQ(run.output, "finished");
}

}  // namespace
}  // namespace veltrune
