// The tunnel's lifecycle without a server to talk to: argument checks, an unreachable
// server and its retry schedule, stopping and detaching a run that never connected.
#include "service/engine/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/engine/tunnel_test_peer.h"
#include "tests/support/fake_system.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSystem;
using testing::LogCapture;

const std::string unreachable = "ติดต่อเซิร์ฟเวอร์ไม่ได้";
const std::string retrying = "ติดต่อเซิร์ฟเวอร์ไม่ได้ กำลังลองใหม่";

// A tunnel whose server is a loopback port where nothing listens; time is manual.
class TunnelUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t port = testing::closedLoopbackPort();
    tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
      return std::vector<IPAddr>{IPAddr::v4(0x7f000001)};
    };
    tunnel.dialTCP = [this, port](const IPAddr& a) {
      ++dials;
      return NetConn::dial(a, port, 2s);
    };
  }

  bool statusIs(const std::string& state, const std::string& message) {
    auto s = tunnel.Status();
    return s.State == state && s.Message == message;
  }

  // Waits until the run sleeps before its next attempt and that attempt has not started.
  void expectWaiting(int attemptsSoFar) {
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(dials.load(), attemptsSoFar);
  }

  // Declared before the tunnel, whose run thread uses them until the tunnel is gone.
  std::atomic<int> dials{0};
  ManualClock clock;
  FakeSystem sys;
  Tunnel tunnel{sys, clock};
};

TEST_F(TunnelUnreachable, ThreeAttemptsOneSecondApartThenError) {
  LogCapture log;
  ASSERT_TRUE(tunnel.Start("vpn.test", "alice", "secret"));
  EXPECT_TRUE(tunnel.Active());

  for (int attempt = 1; attempt <= 2; ++attempt) {
    expectWaiting(attempt);
    EXPECT_TRUE(statusIs("connecting", retrying));
    clock.advance(999ms);
    EXPECT_EQ(clock.sleepers(), 1);  // not yet
    clock.advance(1ms);
  }
  ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
  EXPECT_EQ(dials.load(), 3);
  EXPECT_TRUE(statusIs("error", unreachable));
  // The run reports itself inactive just before it writes its last line.
  EXPECT_TRUE(eventually([&] { return log.has("tunnel stopped: " + unreachable); }));
  EXPECT_TRUE(log.has("server vpn.test -> 127.0.0.1"));
  EXPECT_EQ(sys.calls().back(), "RemoveHostRoute");
  EXPECT_TRUE(sys.devices().empty());

  auto st = tunnel.Status();
  EXPECT_EQ(st.Server, "vpn.test");
  EXPECT_EQ(st.User, "alice");
  EXPECT_EQ(st.IP, "");
  EXPECT_EQ(st.Since, 0);

  // The password buffer holds only zeros once the run is over.
  TunnelTestPeer peer(tunnel);
  EXPECT_TRUE(peer.passwordEmpty());
  EXPECT_TRUE(peer.passwordWiped(6));

  // A detach after an error hands nothing over.
  EXPECT_FALSE(tunnel.Detach().ok);
}

TEST_F(TunnelUnreachable, ASecondStartIsRefusedAndStopEndsTheRetries) {
  ASSERT_TRUE(tunnel.Start("vpn.test", "alice", "secret"));
  expectWaiting(1);
  auto again = tunnel.Start("other.test", "bob", "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "กำลังเชื่อมต่ออยู่แล้ว");
  EXPECT_EQ(tunnel.Status().Server, "vpn.test");

  LogCapture log;
  tunnel.Stop(8s);  // ends the retry wait at once; no time passes
  EXPECT_FALSE(tunnel.Active());
  EXPECT_TRUE(statusIs("idle", "ไม่ได้เชื่อมต่อ"));
  EXPECT_TRUE(log.has("tunnel stopped: by user"));
  EXPECT_EQ(dials.load(), 1);

  // A new run may start right away.
  ASSERT_TRUE(tunnel.Start("vpn.test", "alice", "secret"));
  expectWaiting(2);
  tunnel.Stop(8s);
}

TEST_F(TunnelUnreachable, NudgeCutsTheWaitShortButAStaleOneIsDiscarded) {
  tunnel.Nudge();  // no run: must not shorten the first wait of the next run
  ASSERT_TRUE(tunnel.Start("vpn.test", "alice", "secret"));
  expectWaiting(1);
  tunnel.Nudge();
  ASSERT_TRUE(eventually([&] { return dials.load() == 2; }));
  expectWaiting(2);
  tunnel.Stop(8s);
}

// Each run finds its own server: the addresses of an earlier run (maybe of another server)
// are never dialled, and the credentials never sent there, when the new name does not resolve.
TEST_F(TunnelUnreachable, ARunNeverDialsTheAddressesOfTheRunBefore) {
  tunnel.resolve = [](const std::string& name) -> Expected<std::vector<IPAddr>> {
    if (name == "a.test") return std::vector<IPAddr>{IPAddr::v4(0x7f000001)};
    return fail("lookup " + name + ": no such host");
  };
  ASSERT_TRUE(tunnel.Start("a.test", "alice", "secret"));
  expectWaiting(1);
  tunnel.Stop(8s);
  ASSERT_FALSE(tunnel.Active());
  sys.clearCalls();

  ASSERT_TRUE(tunnel.Start("b.test", "bob", "other"));
  ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
  EXPECT_TRUE(statusIs("error", "หาที่อยู่เซิร์ฟเวอร์ b.test ไม่พบ"));
  EXPECT_EQ(dials.load(), 1);                                           // a.test's only
  EXPECT_EQ(sys.calls(), std::vector<std::string>{"RemoveHostRoute"});  // no host route pinned
}

TEST(Tunnel, ArgumentErrorsLeaveTheStatusAlone) {
  struct Case {
    bool resume;
    std::string server, user, secret, error;
  };
  const std::vector<Case> cases = {
      {false, "", "alice", "pw", "กรุณากรอกข้อมูลให้ครบ"},
      {false, "vpn.test", "", "pw", "กรุณากรอกข้อมูลให้ครบ"},
      {false, "vpn.test", "alice", "", "กรุณากรอกข้อมูลให้ครบ"},
      {true, "", "alice", "tok", "bad resume data"},
      {true, "vpn.test", "", "tok", "bad resume data"},
      {true, "vpn.test", "alice", "", "bad resume data"},
  };
  FakeSystem sys;
  Tunnel tunnel(sys);
  for (const auto& c : cases) {
    auto r = c.resume ? tunnel.Resume(c.server, c.user, c.secret)
                      : tunnel.Start(c.server, c.user, c.secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    auto st = tunnel.Status();
    EXPECT_EQ(st.State, "idle");
    EXPECT_EQ(st.Message, "ไม่ได้เชื่อมต่อ");
    EXPECT_EQ(st.Server, "");
    EXPECT_FALSE(tunnel.Active());
  }
  // Nothing runs: these return at once.
  tunnel.Stop(8s);
  auto d = tunnel.Detach();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.token, "");
  EXPECT_TRUE(sys.calls().empty());
}

TEST(Tunnel, UnresolvableServerEndsTheRunAtOnce) {
  FakeSystem sys;
  ManualClock clock;
  Tunnel tunnel(sys, clock);
  tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
    return fail("no such host");
  };
  ASSERT_TRUE(tunnel.Resume("nowhere.test", "alice", "tok"));
  ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
  auto st = tunnel.Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Message, "หาที่อยู่เซิร์ฟเวอร์ nowhere.test ไม่พบ");
  EXPECT_EQ(sys.calls(), std::vector<std::string>{"RemoveHostRoute"});
}

TEST(Tunnel, StateNames) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "idle"},         {1, "connecting"},    {2, "connected"},
      {3, "reconnecting"}, {4, "disconnecting"}, {5, "error"},
  };
  for (auto& [code, name] : names) EXPECT_EQ(stateName(code), name);
}

}  // namespace
}  // namespace veltrune
