/*
 * Tests the prefix list, the action taken on each signal, the console loop and the signal queue.
 * The loop runs on a second thread against a fake tunnel and a manual clock: a test waits until
 * the loop sleeps, sets a status and moves the clock, so no test depends on real seconds passing.
 * The log is read only after the loop has returned its exit status. Both threads use the fake
 * tunnel, so its mutex guards all of its state.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/cli/console_loop.h"
#include "service/cli/prefix_list.h"
#include "service/cli/signal_queue.h"
#include "service/log/log.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PrefixList, ParsesTrimsSkipsAndMasks) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // empty with error set: rejected
    const char* error;
  } cases[] = {
      {"10.1.2.3/8 , ,192.168.1.0/24", {"10.0.0.0/8", "192.168.1.0/24"}, nullptr},
      {"", {}, nullptr},
      {" , ,", {}, nullptr},
      {"\tfd00::1/8\n", {"fd00::/8"}, nullptr},
      {"10.0.0.0/33", {}, "bad prefix \"10.0.0.0/33\""},
      {"10.0.0.0/8,10.0.0.1", {}, "bad prefix \"10.0.0.1\""},
      {"10.0.0.0/8, vpn host/8", {}, "bad prefix \"vpn host/8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parsePrefixList(c.text);
    // A null error marks a list that must be accepted; a rejected one has no prefixes to compare.
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.text());
    EXPECT_EQ(texts, c.want);
  }
}

TEST(PrefixListDeathTest, BadEntryEndsTheProcess) {
  // The pattern is anchored at both ends, so the message must be all that the process writes to
  // standard error.
  EXPECT_EXIT(prefixes("10.0.0.0/33"), ::testing::ExitedWithCode(1),
              "^bad prefix \"10.0.0.0/33\"\n$");
}

// A tunnel whose status the test sets; records the operations the console calls.
class FakeTunnel final : public ConsoleTunnel {
 public:
  // Behaves like a stop that has already finished: idle and no longer active on return. Rx and Tx
  // are left alone, so the loop can still log the totals of the run.
  void Stop(Duration timeout) override {
    std::lock_guard lock(mu_);
    calls_.push_back(
        fmt::format("Stop {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    st_.State = "idle";
    st_.IP = st_.Mode = "";
    st_.Message = "ไม่ได้เชื่อมต่อ";
    active_ = false;
  }
  void DropConnection() override { record("DropConnection"); }
  void Nudge() override { record("Nudge"); }
  // Returns the status from before a planned end and applies that end under the same lock, so the
  // next call, be it Status or Active, already sees the run as over.
  veltrune::Status Status() override {
    std::lock_guard lock(mu_);
    veltrune::Status read = st_;
    if (endsAfterRead_) {
      // The run ends right after this read, before anything else is asked.
      st_ = *std::exchange(endsAfterRead_, std::nullopt);
      active_ = false;
    }
    return read;
  }
  bool Active() override {
    std::lock_guard lock(mu_);
    return active_;
  }

  void set(veltrune::Status st, bool active = true) {
    std::lock_guard lock(mu_);
    st_ = std::move(st);
    active_ = active;
  }
  // The run ends with final just after the next Status read.
  void endAfterNextRead(veltrune::Status final) {
    std::lock_guard lock(mu_);
    endsAfterRead_ = std::move(final);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  veltrune::Status st_;
  std::optional<veltrune::Status> endsAfterRead_;
  bool active_ = true;
  std::vector<std::string> calls_;
};

veltrune::Status status(const char* state, const char* message, const char* ip = "",
                        const char* mode = "", uint64_t rx = 0, uint64_t tx = 0) {
  veltrune::Status s;
  s.State = state;
  s.Message = message;
  s.IP = ip;
  s.Mode = mode;
  s.Rx = rx;
  s.Tx = tx;
  return s;
}

TEST(ConsoleSignals, EachSignalHasItsAction) {
  struct Case {
    int sig;
    std::vector<std::string> calls;
  } cases[] = {
      {SIGINT, {"Stop 8s"}},         {SIGTERM, {"Stop 8s"}}, {SIGHUP, {"Stop 8s"}},
      {SIGUSR1, {"DropConnection"}}, {SIGUSR2, {"Nudge"}},   {SIGPIPE, {}},
  };
  for (const auto& c : cases) {
    // A new tunnel for each signal, so the recorded calls belong to that signal alone. SIGPIPE
    // must cause none.
    FakeTunnel t;
    actOnSignal(c.sig, t);
    EXPECT_EQ(t.calls(), c.calls) << c.sig;
  }
}

// Runs the console loop on its own thread with a manual clock; the log goes to a file of the
// test's own, read back without the time prefix.
class ConsoleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltrune-console-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl holds the name of the new
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(LogTo((dir_ / "console.log").string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void start(Duration forLimit) {
    // launch::async forces a real thread; a deferred run would start only at get(), and
    // awaitSleepers would have no loop to wait for.
    result_ = std::async(std::launch::async, [this, forLimit] {
      return runConsoleLoop(tunnel_, signals_, forLimit, clock_);
    });
  }
  // Lets the loop reach its next timed wait, then moves the clock.
  void advance(Duration d) {
    // Without this wait the clock could move before the loop has set its deadline, and the step
    // would be lost on it.
    ASSERT_TRUE(clock_.awaitSleepers(1));
    clock_.advance(d);
  }
  // Sets the status the loop reads after its next tick, once it waits for that tick.
  void tickWith(veltrune::Status st, bool active = true) {
    ASSERT_TRUE(clock_.awaitSleepers(1));
    // Set while the loop sleeps and before the clock moves, so the loop's next reads find the new
    // status.
    tunnel_.set(std::move(st), active);
    clock_.advance(1s);
  }
  int exitStatus() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    // get() empties the future, so a test can call this once. When it returns, the loop has ended
    // and the log is complete.
    return result_.get();
  }
  std::vector<std::string> logged() {
    std::ifstream in(dir_ / "console.log");
    std::vector<std::string> out;
    // substr throws on a line shorter than the 24 characters of the prefix, so such a line fails
    // the test.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(24));
    return out;
  }

  fs::path dir_;
  ManualClock clock_;
  FakeTunnel tunnel_;
  BoundedQueue<int> signals_{4};
  // Declared last so that it is destroyed first: the future of std::async waits for its thread,
  // which still uses the clock, tunnel and queue above.
  std::future<int> result_;
};

TEST_F(ConsoleLoopTest, LogsEachNewStatusLineOnceAndFailsAfterError) {
  start(0s);
  tickWith(status("connecting", "กำลังเชื่อมต่อ"));
  tickWith(status("connecting", "กำลังเชื่อมต่อ"));  // the same line: not logged again
  tickWith(status("connected", "เชื่อมต่อแล้ว", "10.8.0.6", "full", 10, 20));
  tickWith(status("connected", "เชื่อมต่อแล้ว", "10.8.0.6", "full", 900, 300));  // only counters
  // The run is over with this status, so its counters are the ones in the last log line, and the
  // state "error" makes the exit status 1.
  tickWith(status("error", "ติดต่อเซิร์ฟเวอร์ไม่ได้", "", "", 1500, 700), false);

  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "status: connecting ip= mode= กำลังเชื่อมต่อ",
                          "status: connected ip=10.8.0.6 mode=full เชื่อมต่อแล้ว",
                          "status: error ip= mode= ติดต่อเซิร์ฟเวอร์ไม่ได้",
                          "rx=1500 tx=700 bytes",
                      }));
  EXPECT_TRUE(tunnel_.calls().empty());
}

// A run that ends between the loop's reads: the loop must not end on the status from before
// the end (exit status 0 after an error, final status never logged).
TEST_F(ConsoleLoopTest, ARunEndingBetweenReadsIsSeenWithItsFinalStatus) {
  start(0s);
  ASSERT_TRUE(clock_.awaitSleepers(1));
  tunnel_.set(status("connected", "เชื่อมต่อแล้ว", "10.8.0.6", "full"));
  tunnel_.endAfterNextRead(status("error", "เซิร์ฟเวอร์ตัดการเชื่อมต่อ", "", "", 40, 50));
  // This tick reads "connected", and right after that read the fake becomes inactive with the
  // error status.
  clock_.advance(1s);
  // Waits for the loop to sleep once more, which it does only if it did not end on the status read
  // before.
  tickWith(status("error", "เซิร์ฟเวอร์ตัดการเชื่อมต่อ", "", "", 40, 50), false);

  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "status: connected ip=10.8.0.6 mode=full เชื่อมต่อแล้ว",
                          "status: error ip= mode= เซิร์ฟเวอร์ตัดการเชื่อมต่อ",
                          "rx=40 tx=50 bytes",
                      }));
}

TEST_F(ConsoleLoopTest, ForLimitStopsTheTunnelOnceItHasPassed) {
  tunnel_.set(status("connected", "เชื่อมต่อแล้ว", "10.8.0.6", "split", 5, 6));
  start(30s);
  advance(29s);
  // The loop sleeps again only after dealing with the 29 s step, so the empty call list below
  // shows that the limit has not acted early. The next second makes it 30.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_TRUE(tunnel_.calls().empty());
  clock_.advance(1s);

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(tunnel_.calls(), std::vector<std::string>{"Stop 8s"});
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "status: connected ip=10.8.0.6 mode=split เชื่อมต่อแล้ว",
                          "--for elapsed: disconnecting",
                          "status: idle ip= mode= ไม่ได้เชื่อมต่อ",
                          "rx=5 tx=6 bytes",
                      }));
}

// The signals are queued before the loop starts and the clock never moves, so a loop that looked
// at the queue only after a timed wait would hang here.
TEST_F(ConsoleLoopTest, QueuedSignalsAreActedOnInOrderWithoutATick) {
  tunnel_.set(status("connected", "เชื่อมต่อแล้ว", "10.8.0.6", "full"));
  ASSERT_TRUE(signals_.tryPush(SIGUSR1));
  ASSERT_TRUE(signals_.tryPush(SIGUSR2));
  ASSERT_TRUE(signals_.tryPush(SIGTERM));
  start(0s);

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(tunnel_.calls(), (std::vector<std::string>{"DropConnection", "Nudge", "Stop 8s"}));
  auto lines = logged();
  // front() and back() need at least one line.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "SIGUSR1: dropping the connection without BYE");
  EXPECT_EQ(lines.back(), "rx=0 tx=0 bytes");
}

// In a fresh process: the signal mask stays changed for the life of the process.
TEST(SignalQueueDeathTest, DeliversSignalsIntoTheQueue) {
  // The "threadsafe" style runs the test program anew for the child instead of only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sends itself SIGUSR2 and prints whether the wait succeeded and which signal came
  // out, with 0 for none. The wait uses the real clock, limited to 10 s, and _Exit leaves without
  // running destructors or exit handlers.
  EXPECT_EXIT(
      {
        BoundedQueue<int>& q = subscribeSignals({SIGUSR1, SIGUSR2}, 4);
        ::kill(::getpid(), SIGUSR2);
        bool got = waitFor(realClock(), q, realClock().now() + 10s);
        auto sig = q.tryPop();
        std::fprintf(stderr, "%d %d", got, sig ? *sig : 0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), fmt::format("^1 {}$", SIGUSR2));
}

}  // namespace
}  // namespace veltrune
