// The update loop on a manual clock: when it checks, how a request during a check is answered,
// and when it starts an install by itself.
#include "service/update/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/update/install.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/fake_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;

class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advance(24h);  // a zero uiSeen must read as "never", not as "just now"
    std::filesystem::create_directories(dir.path() / "update");
    d.installer.command = [](const std::string&, const std::string&, const std::string&) {
      return std::vector<std::string>{"/bin/false"};
    };
  }

  void TearDown() override {
    quit.set();
    if (loop.joinable()) loop.join();
    // An install started here ends at once (the package does not exist), within a few passes.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(d.mu);
      return !d.upd.Installing;
    }));
  }

  void startLoop() {
    loop = std::thread([this] {
      updateLoop(
          d, [this](UpdateState& u) { return check(u); }, quit);
    });
  }

  // What a check does here: counts, may wait for the gate, and fails or offers a version.
  Result check(UpdateState& u) {
    ++checks;
    running = true;
    if (holdChecks) gate.pop();
    running = false;
    if (!offer.empty()) {
      u.Ready = true;
      u.Version = offer;
      u.file = (dir.path() / "missing.deb").string();
      u.sha = std::string(64, '0');
    }
    if (failChecks) return fail("HTTP 503");
    return {};
  }

  // Waits until the loop sleeps and returns how long it chose to wait.
  Duration nextWait() {
    EXPECT_TRUE(clock.awaitSleepers(1));
    return clock.nextDeadlineIn().value_or(Duration::zero());
  }

  // Moves the clock by d and waits until the loop has finished the pass that follows.
  void passAfter(Duration step) {
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(step);
    ASSERT_TRUE(clock.awaitSleepers(1));
  }

  std::string attempted() {
    std::lock_guard lock(d.mu);
    return d.attempted;
  }

  void reportWindow(bool visible) {
    std::lock_guard lock(d.mu);
    d.uiSeen = clock.now();
    d.uiVisible = visible;
  }

  testing::TempDir dir;
  ManualClock clock;
  testing::FakeSystem sys;
  Tunnel tunnel{sys};
  Daemon d{tunnel, (dir.path() / "update").string(),
           DaemonPaths{.socket = "",
                       .dataDir = dir.path().string(),
                       .logFile = (dir.path() / "service.log").string()},
           clock};
  OneShot quit;
  std::thread loop;
  std::atomic<int> checks{0};
  std::atomic<bool> running{false};
  std::atomic<bool> holdChecks{false};
  std::atomic<bool> failChecks{false};
  BoundedQueue<int> gate{8};
  std::string offer;  // set before the loop starts
};

TEST_F(UpdateLoopTest, ChecksAfterAMinuteThenEverySixHoursAndHalfAnHourAfterAFailure) {
  LogCapture log;
  startLoop();
  EXPECT_EQ(nextWait(), 60s);
  clock.advance(59s);
  EXPECT_EQ(nextWait(), 1s);
  EXPECT_EQ(checks, 0);
  passAfter(1s);
  EXPECT_EQ(checks, 1);
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.upd.Checked, clock.wallSeconds());
    EXPECT_FALSE(d.upd.Checking);
  }

  // A pass a minute; the next check once the last is 6 hours old.
  EXPECT_EQ(nextWait(), 60s);
  for (int minute = 1; minute < 360; ++minute) passAfter(60s);
  EXPECT_EQ(checks, 1);
  passAfter(60s);
  EXPECT_EQ(checks, 2);

  // A failed check is logged and the loop rests for 30 minutes; the 6 hours count from it.
  failChecks = true;
  d.wake.trySend();
  ASSERT_TRUE(eventually([&] { return checks == 3; }));
  EXPECT_EQ(nextWait(), 30min);
  EXPECT_TRUE(log.has("update check: HTTP 503"));
  failChecks = false;
  passAfter(30min);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(nextWait(), 60s);
  for (int minute = 30; minute < 359; ++minute) passAfter(60s);
  EXPECT_EQ(checks, 3);
  passAfter(60s);
  EXPECT_EQ(checks, 4);
}

TEST_F(UpdateLoopTest, RequestsDuringACheckGiveExactlyOneMoreCheck) {
  holdChecks = true;
  startLoop();
  d.wake.trySend();
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  {
    std::lock_guard lock(d.mu);
    EXPECT_TRUE(d.upd.Checking);
  }
  for (int i = 0; i < 5; ++i) d.wake.trySend();  // as "update-check" requests do
  gate.tryPush(1);
  gate.tryPush(1);
  EXPECT_EQ(nextWait(), 60s);
  EXPECT_EQ(checks, 2);
  std::lock_guard lock(d.mu);
  EXPECT_FALSE(d.upd.Checking);
}

TEST_F(UpdateLoopTest, InstallsByItselfOnlyWhenIdleUnwatchedAndNotTriedBefore) {
  LogCapture log;
  offer = "99.1.0";
  reportWindow(true);
  startLoop();
  passAfter(60s);  // the check makes 99.1.0 ready; the window was reported 60 s ago
  ASSERT_EQ(checks, 1);
  EXPECT_EQ(attempted(), "99.1.0");
  EXPECT_TRUE(log.has("auto update to 99.1.0"));
  // The install fails here (no package), and the version is not tried again.
  ASSERT_TRUE(clock.awaitSleepers(2));  // the loop and the install's short wait
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(d.mu);
    return !d.upd.Installing;
  }));
  for (int i = 0; i < 3; ++i) passAfter(60s);
  EXPECT_EQ(log.count("auto update to 99.1.0"), 1);
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.upd.Error, "install: ไฟล์อัปเดตไม่ถูกต้อง");
  }

  // A newer version while the app's window is open: held back until the report is 15 s old.
  reportWindow(true);
  offer = "99.2.0";
  d.wake.trySend();
  ASSERT_TRUE(eventually([&] { return checks == 2; }));
  EXPECT_EQ(nextWait(), 60s);
  EXPECT_EQ(attempted(), "99.1.0");
  clock.advance(46s);
  reportWindow(true);
  passAfter(14s);
  EXPECT_EQ(attempted(), "99.1.0");
  clock.advance(45s);
  reportWindow(false);  // a hidden window does not hold it back
  passAfter(15s);
  EXPECT_EQ(attempted(), "99.2.0");
  ASSERT_TRUE(clock.awaitSleepers(2));
  clock.advance(2s);
}

TEST_F(UpdateLoopTest, BusyTunnelHoldsTheInstallBackUntilItFails) {
  LogCapture log;
  OneShot resolved;
  tunnel.resolve = [&resolved](const std::string&) -> Expected<std::vector<IPAddr>> {
    waitFor(realClock(), resolved, realClock().now() + 10s);
    return fail("ไม่พบเซิร์ฟเวอร์");
  };
  ASSERT_TRUE(tunnel.Start("vpn.test.veltrune", "alice", "secret"));
  offer = "99.1.0";
  startLoop();
  passAfter(60s);
  EXPECT_EQ(tunnel.Status().State, "connecting");
  passAfter(60s);
  EXPECT_EQ(attempted(), "");

  resolved.set();
  ASSERT_TRUE(eventually([&] { return tunnel.Status().State == "error"; }));
  passAfter(60s);
  EXPECT_EQ(attempted(), "99.1.0");
  EXPECT_TRUE(log.has("auto update to 99.1.0"));
  ASSERT_TRUE(clock.awaitSleepers(2));
  clock.advance(2s);
}

}  // namespace
}  // namespace veltrune
