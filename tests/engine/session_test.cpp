// The tunnel against the reference server on loopback: connecting, serving, the goodbye,
// reconnecting, refusals and the data plane, with the machine recorded by the fake System and
// time driven by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/engine/tunnel.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/tunnel_test_peer.h"
#include "tests/support/fake_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeDevice;
using testing::FakeSystem;
using testing::LogCapture;

const std::string serverName = "vpn.test.veltrune";
const std::string sessionToken = "tok-0123456789";

// A 4-byte device header and an IPv4 packet of size bytes (version 4, length field set).
std::vector<uint8_t> ipv4Packet(std::size_t size, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(4 + size, fill);
  p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 2;
  p[4] = 0x45;
  p[5] = 0;
  p[6] = static_cast<uint8_t>(size >> 8);
  p[7] = static_cast<uint8_t>(size);
  return p;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class TunnelSession : public ::testing::Test {
 protected:
  // Starts the server with extra options; use with ASSERT_NO_FATAL_FAILURE.
  void start(std::vector<std::string> extra = {}) {
    auto certs = testing::TestCerts::get();
    ASSERT_TRUE(certs) << certs.error().text();
    certs->trustTestCA();
    auto srv = testing::VtpdProcess::start({.args = std::move(extra)});
    ASSERT_TRUE(srv) << srv.error().text();
    server = std::move(*srv);
    uint16_t port = server->port();
    tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
      return std::vector<IPAddr>{IPAddr::v4(0x7f000001)};
    };
    tunnel.dialTCP = [this, port](const IPAddr& a) -> Expected<std::shared_ptr<NetConn>> {
      ++dials;
      if (down) return fail("connection refused");
      return NetConn::dial(a, port, 2s);
    };
  }

  // The newest upgrade request as it came.
  std::string lastRequest() { return server->request(server->requestCount()).value_or(""); }

  json cmd(const std::string& line) {
    json answer = server->command(line);
    EXPECT_TRUE(answer.value("ok", false)) << line << " -> " << answer.dump();
    return answer;
  }

  bool is(const std::string& state) { return tunnel.Status().State == state; }

  void connect() {
    ASSERT_TRUE(tunnel.Start(serverName, "alice", "secret"));
    ASSERT_TRUE(eventually([&] { return is("connected"); })) << tunnel.Status().Message;
  }

  // The newest session's counters at the server.
  json stats() { return cmd("stats"); }

  // Waits until the run sleeps on the clock and checks that the wait is exactly d.
  void expectWait(Duration d) {
    ASSERT_TRUE(clock.awaitSleepers(1));
    int before = dials.load();
    clock.advance(d - 1ms);
    EXPECT_EQ(clock.sleepers(), 1) << "woke before the wait was over";
    EXPECT_EQ(dials.load(), before);
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return dials.load() == before + 1; }));
  }

  FakeDevice& device() { return *sys.devices().back(); }

  // Declared before the tunnel, whose run thread uses them until the tunnel is gone.
  std::atomic<int> dials{0};
  std::atomic<bool> down{false};
  ManualClock clock;
  FakeSystem sys;
  Tunnel tunnel{sys, clock};
  std::unique_ptr<testing::VtpdProcess> server;
};

TEST_F(TunnelSession, ConnectsConfiguresAndEndsWithAGoodbye) {
  ASSERT_NO_FATAL_FAILURE(
      start({"--session-token", sessionToken, "--routes", "0.0.0.0/0", "--dns", "10.77.0.1"}));
  LogCapture log;
  connect();
  auto st = tunnel.Status();
  EXPECT_EQ(st.Message, "เชื่อมต่อแล้ว");
  EXPECT_EQ(st.Server, serverName);
  EXPECT_EQ(st.User, "alice");
  EXPECT_FALSE(st.IP.empty());
  EXPECT_EQ(st.Since, clock.wallSeconds());
  EXPECT_EQ(st.Mode, "full");
  // The state turns before the line is written.
  EXPECT_TRUE(eventually([&] { return log.has("connected ip=" + st.IP); }));
  EXPECT_TRUE(log.has("routes: 2 (full tunnel)"));

  // The clean-up runs while the state still shows the goodbye in progress.
  std::string stateAtCleanUp;
  sys.onCall = [&](const std::string& line) {
    if (line == "ClearDNS") stateAtCleanUp = tunnel.Status().State;
  };
  tunnel.Stop(8s);
  EXPECT_EQ(stateAtCleanUp, "disconnecting");

  st = tunnel.Status();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.Message, "ไม่ได้เชื่อมต่อ");
  EXPECT_EQ(st.IP, "");
  EXPECT_EQ(st.Since, 0);
  EXPECT_EQ(st.Mode, "");
  EXPECT_EQ(st.User, "alice");
  EXPECT_TRUE(log.has("tunnel stopped: by user"));
  auto calls = sys.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "ClearDNS");
  EXPECT_EQ(calls.back(), "RemoveHostRoute");

  // The goodbye reached the server before the connection closed.
  cmd("wait-closed");
  auto s = stats();
  EXPECT_EQ(s["frames"]["bye"], 1);
  EXPECT_EQ(s["lastBye"]["reason"], "logout");
}

TEST_F(TunnelSession, DetachHandsTheTokenOverWithoutAGoodbye) {
  ASSERT_NO_FATAL_FAILURE(start({"--session-token", sessionToken}));
  connect();
  auto d = tunnel.Detach();
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.server, serverName);
  EXPECT_EQ(d.user, "alice");
  EXPECT_EQ(d.token, sessionToken);
  EXPECT_TRUE(is("idle"));
  cmd("wait-closed");
  EXPECT_EQ(stats()["frames"]["bye"], 0);

  // The token resumes the session; a refused token ends a resumed run.
  ASSERT_TRUE(tunnel.Resume(d.server, d.user, d.token));
  ASSERT_TRUE(eventually([&] { return is("connected"); }));
  EXPECT_NE(lastRequest().find("Authorization: Bearer " + sessionToken), std::string::npos);
  tunnel.Stop(8s);

  cmd("refuse-tokens on=true");
  ASSERT_TRUE(tunnel.Resume(d.server, d.user, d.token));
  ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
  auto st = tunnel.Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Message, "เซสชันหมดอายุ กรุณาเชื่อมต่อใหม่");
  EXPECT_FALSE(tunnel.Detach().ok);
}

TEST_F(TunnelSession, RefusedTokenOnReconnectLogsInAgainWithThePassword) {
  ASSERT_NO_FATAL_FAILURE(start({"--session-token", sessionToken}));
  connect();
  cmd("refuse-tokens on=true");
  tunnel.DropConnection();
  ASSERT_TRUE(eventually([&] { return is("reconnecting"); }));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(500ms);
  // The refused bearer attempt is followed at once by a password login: no more time passes.
  ASSERT_TRUE(eventually([&] { return is("connected"); }));
  EXPECT_EQ(cmd("status")["sessions"], 2);
  auto last = lastRequest();
  EXPECT_NE(last.find("Authorization: Basic "), std::string::npos);
}

TEST_F(TunnelSession, ReconnectScheduleAfterALostConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  connect();
  const int64_t since = tunnel.Status().Since;
  down = true;
  tunnel.DropConnection();
  ASSERT_TRUE(eventually([&] { return is("reconnecting"); }));
  EXPECT_EQ(tunnel.Status().Message, "การเชื่อมต่อขาด กำลังเชื่อมต่อใหม่");
  expectWait(500ms);
  for (auto wait : {1s, 1s, 3s, 3s, 3s, 10s, 10s}) {
    ASSERT_TRUE(
        eventually([&] { return tunnel.Status().Message == "ติดต่อเซิร์ฟเวอร์ไม่ได้ กำลังลองใหม่"; }));
    EXPECT_TRUE(is("reconnecting"));
    expectWait(wait);
  }
  down = false;
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return is("connected"); }));
  EXPECT_EQ(tunnel.Status().Since, since);
  EXPECT_EQ(sys.devices().size(), 1u);  // the device outlives the connection
}

TEST_F(TunnelSession, WaysTheConnectionEnds) {
  struct Case {
    std::string name;
    std::function<void()> cause;
    std::string logLine;  // empty: none checked
    bool reconnects;
    std::string message;  // the error's text when the run ends
  };
  const std::vector<Case> cases = {
      {"nudge", [this] { tunnel.Nudge(); }, "nudge: reconnect now", true, ""},
      {"wall clock jump",
       [this] {
         ASSERT_TRUE(clock.awaitSleepers(1));
         clock.jumpWall(30s);
         clock.advance(1s);
       },
       "woke up after 31s: reconnect now", true, ""},
      {"server closes", [this] { cmd("close"); }, "connection lost: EOF", true, ""},
      {"bye with reconnect", [this] { cmd("bye reason=rebalance reconnect=true"); },
       "BYE reason=rebalance", true, ""},
      {"bye without reconnect",
       [this] { cmd("bye reason=maintenance message=ปิดปรับปรุง reconnect=false"); },
       "BYE reason=maintenance", false, "ปิดปรับปรุง"},
      {"bye without message", [this] { cmd("bye reason=kicked"); }, "BYE reason=kicked", false,
       "เซิร์ฟเวอร์ตัดการเชื่อมต่อ"},
  };
  ASSERT_NO_FATAL_FAILURE(start({"--session-token", sessionToken}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    int sessions = cmd("status")["sessions"];
    LogCapture log;
    c.cause();
    if (c.reconnects) {
      // Reconnects right away for a nudge, else after half a second, with the token.
      if (c.name != "nudge") {
        ASSERT_TRUE(eventually([&] { return is("reconnecting"); }));
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(500ms);
      }
      ASSERT_TRUE(eventually([&] { return cmd("status")["sessions"] == sessions + 1; }));
      ASSERT_TRUE(eventually([&] { return is("connected"); }));
      EXPECT_NE(lastRequest().find("Bearer " + sessionToken), std::string::npos);
      tunnel.Stop(8s);
    } else {
      ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
      EXPECT_EQ(tunnel.Status().State, "error");
      EXPECT_EQ(tunnel.Status().Message, c.message);
      EXPECT_FALSE(tunnel.Detach().ok);  // the token went with the goodbye
    }
    EXPECT_TRUE(eventually([&] { return log.has(c.logLine); })) << c.logLine;
  }
}

// A nudge is seen by the run as soon as it is sent, and the run may dial again at once; the
// nudge's close must still only reach the connection it found. When it reached the new one,
// that attempt failed and the run waited to retry (here on a clock that never moves). The
// race is narrow, so nudges come one after another.
TEST_F(TunnelSession, NudgeNeverClosesTheConnectionItStarts) {
  ASSERT_NO_FATAL_FAILURE(start({"--session-token", sessionToken}));
  connect();
  LogCapture log;
  auto attemptFailed = [&] {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("tls: ") || l.starts_with("open: ");
    });
  };
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    int sessions = cmd("status")["sessions"];
    int before = dials.load();
    tunnel.Nudge();
    ASSERT_TRUE(eventually([&] {
      return attemptFailed() || (cmd("status")["sessions"] == sessions + 1 && is("connected"));
    }));
    ASSERT_FALSE(attemptFailed()) << tunnel.Status().Message;
    EXPECT_EQ(dials.load(), before + 1);
  }
  tunnel.Stop(8s);
}

TEST_F(TunnelSession, ReceiveTimeoutAndKeepalive) {
  ASSERT_NO_FATAL_FAILURE(start({"--timeout", "5", "--keepalive", "3"}));
  connect();
  LogCapture log;
  // One tick of the serving loop: it has gone back to waiting when the call returns.
  auto tick = [&] {
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(1s);
    ASSERT_TRUE(clock.awaitSleepers(1));
  };
  for (int i = 0; i < 3; ++i) tick();
  cmd("wait-frames type=ping count=1");  // the keepalive, at the tick 3 s in

  // A frame from the server at 3 s (here its own ping, answered once handled) moves the
  // silence: the timeout comes at the first tick more than 5 s after it, not after the start.
  cmd("ping hex=01");
  cmd("wait-frames type=pong count=1");
  cmd("silent");
  for (int i = 0; i < 5; ++i) tick();  // up to 8 s
  EXPECT_TRUE(is("connected"));
  EXPECT_FALSE(log.has("no data from server for 5s"));
  clock.advance(1s);  // 9 s
  ASSERT_TRUE(eventually([&] { return log.has("no data from server for 5s"); }));
  ASSERT_TRUE(eventually([&] { return is("reconnecting"); }));
  tunnel.Stop(8s);
}

// Intervals too large to mean anything are bounded (to a day), not overflowed into a ping at
// every tick or a timeout at every tick.
TEST_F(TunnelSession, HugeKeepaliveAndTimeoutAreBounded) {
  // The largest values, and the smallest that overflow nanoseconds and milliseconds.
  const std::pair<std::string, std::string> cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372037", "9223372036854776"},
  };
  for (const auto& [keepalive, timeout] : cases) {
    SCOPED_TRACE(keepalive + " " + timeout);
    ASSERT_NO_FATAL_FAILURE(start({"--keepalive", keepalive, "--timeout", timeout}));
    connect();
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.awaitSleepers(1));
      clock.advance(1s);
    }
    ASSERT_TRUE(clock.awaitSleepers(1));  // the third tick has been handled
    EXPECT_TRUE(is("connected"));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("no data")) << line;
    EXPECT_EQ(stats()["frames"]["ping"], 0);
    tunnel.Stop(8s);
    server.reset();
  }
}

TEST_F(TunnelSession, PacketsBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  connect();
  FakeDevice& dev = device();

  // Out: a 1500-byte packet becomes one data frame of 1500 bytes.
  const uint64_t bytesBefore = stats()["bytes"];
  ASSERT_TRUE(dev.deliver(ipv4Packet(1500)));
  cmd("wait-frames type=data count=1");
  EXPECT_EQ(stats()["bytes"].get<uint64_t>() - bytesBefore, 1500u);
  EXPECT_TRUE(eventually([&] { return tunnel.Status().Tx == 1500; }));

  // In: only IPv4 packets of 20 bytes or more reach the device, behind the header 0,0,0,2.
  struct Case {
    std::vector<uint8_t> payload;
    bool delivered;
  };
  auto packet = [](std::size_t n, uint8_t first) {
    std::vector<uint8_t> p(n, 0x11);
    if (n > 0) p[0] = first;
    return p;
  };
  const std::vector<Case> cases = {
      {packet(60, 0x45), true}, {packet(60, 0x60), false}, {packet(19, 0x45), false},
      {packet(0, 0), false},    {packet(20, 0x4f), true},
  };
  uint64_t rx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.payload));
    auto before = dev.written().size();
    // A later frame: once its pong is back, the data frame was handled. The count is read
    // before the ping goes out, or a quick pong would be counted in it already.
    int pongs = stats()["frames"]["pong"];
    cmd("data hex=" + hex(c.payload));
    cmd("ping hex=0102");
    cmd("wait-frames type=pong count=" + std::to_string(pongs + 1));
    auto written = dev.written();
    if (c.delivered) {
      ASSERT_EQ(written.size(), before + 1);
      auto& got = written.back();
      ASSERT_EQ(got.size(), c.payload.size() + 4);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4),
                (std::vector<uint8_t>{0, 0, 0, 2}));
      EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), got.begin() + 4));
      rx += c.payload.size();
    } else {
      EXPECT_EQ(written.size(), before);
    }
    EXPECT_EQ(tunnel.Status().Rx, rx);
  }
  tunnel.Stop(8s);

  // The counters outlive the run and start again from 0 with the next one.
  EXPECT_EQ(tunnel.Status().Tx, 1500u);
  EXPECT_EQ(tunnel.Status().Rx, rx);
  ASSERT_TRUE(tunnel.Start(serverName, "alice", "secret"));
  EXPECT_EQ(tunnel.Status().Tx, 0u);
  EXPECT_EQ(tunnel.Status().Rx, 0u);
  tunnel.Stop(8s);
}

TEST_F(TunnelSession, PacketsQueuedWhileDownAreSentOnTheNextConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  connect();
  TunnelTestPeer peer(tunnel);
  down = true;
  tunnel.DropConnection();
  ASSERT_TRUE(eventually([&] { return is("reconnecting"); }));
  FakeDevice& dev = device();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(dev.deliver(ipv4Packet(100, static_cast<uint8_t>(i))));
  // 256 wait in the queue, the pump holds one more buffer for its next read, 44 were dropped.
  ASSERT_TRUE(eventually([&] { return peer.queued() == 256 && peer.idle() == 7; }));
  down = false;
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(500ms);
  ASSERT_TRUE(eventually([&] { return is("connected"); }));
  cmd("wait-frames type=data count=256");
  EXPECT_TRUE(eventually([&] { return tunnel.Status().Tx == 256 * 100; }));
  EXPECT_EQ(stats()["frames"]["data"], 256);
  tunnel.Stop(8s);
}

TEST_F(TunnelSession, MidSessionConfigChangesOnlyTheRouteDifference) {
  ASSERT_NO_FATAL_FAILURE(start({"--routes", "10.0.0.0/8,172.16.0.0/12", "--mtu", "1300"}));
  connect();
  sys.clearCalls();
  cmd("config routes=10.0.0.0/8,10.9.0.0/16 mtu=1500");
  ASSERT_TRUE(eventually([&] { return sys.calls().size() == 2; }));
  EXPECT_EQ(sys.calls(),
            (std::vector<std::string>{"DelRoute tun7 172.16.0.0/12", "AddRoute tun7 10.9.0.0/16"}));
  tunnel.Stop(8s);
}

// A later Config with a wrong-typed key does not parse and is ignored: it must not read as an
// empty route list, which would take a full tunnel's two halves away.
TEST_F(TunnelSession, MidSessionConfigWithAWrongTypedKeyIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start({"--routes", "0.0.0.0/0"}));
  connect();
  sys.clearCalls();
  std::string hex;
  for (unsigned char ch : std::string(R"({"routes":"0.0.0.0/0"})"))
    hex += fmt::format("{:02x}", ch);
  cmd("frame type=1 hex=" + hex);
  // Frames are handled in order: once this one's route is added, the one before was handled.
  cmd("config routes=0.0.0.0/0,10.9.0.0/16");
  ASSERT_TRUE(eventually([&] { return !sys.calls().empty(); }));
  EXPECT_EQ(sys.calls(), std::vector<std::string>{"AddRoute tun7 10.9.0.0/16"});
  EXPECT_EQ(tunnel.Status().Mode, "full");
  tunnel.Stop(8s);
}

TEST_F(TunnelSession, ServerValuesThatCannotBeAppliedEndTheRun) {
  ASSERT_NO_FATAL_FAILURE(start({"--ip", "10.0.0.2", "--prefix", "33"}));
  ASSERT_TRUE(tunnel.Start(serverName, "alice", "secret"));
  ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
  EXPECT_EQ(tunnel.Status().State, "error");
  EXPECT_EQ(tunnel.Status().Message, "ค่าที่เซิร์ฟเวอร์ส่งมาไม่ถูกต้อง");
  EXPECT_TRUE(sys.devices().empty());
  cmd("wait-closed");
}

}  // namespace
}  // namespace veltrune
