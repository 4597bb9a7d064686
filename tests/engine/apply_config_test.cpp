// Applying the server's configuration to the machine, through the recording System: the checks,
// the interface settings, the route set and its differences, and the clean-up.
#include <gtest/gtest.h>

#include "service/engine/tunnel.h"
#include "tests/support/log_capture.h"
#include "tests/engine/tunnel_test_peer.h"
#include "tests/support/fake_system.h"

namespace veltrune {
namespace {

using testing::FakeSystem;
using testing::LogCapture;
using Lines = std::vector<std::string>;

// Baseline configuration that the tests vary one field at a time: valid address, prefix inside the
// accepted range, gateway distinct from the address, MTU 1400. The expected call strings below
// spell these values out, so changing one here means changing those too. With no argument the
// route list is empty.
vtp::Config config(std::vector<std::string> routes = {}) {
  vtp::Config c;
  c.session = "tok";
  c.ip = "10.8.0.6";
  c.prefix = 24;
  c.gateway = "10.8.0.1";
  c.dns = {true, {"10.8.0.1", "1.1.1.1"}};
  c.mtu = 1400;
  c.routes = {true, std::move(routes)};
  return c;
}

// Only the calls of one kind, e.g. every "AddRoute" line.
Lines callsOf(FakeSystem& sys, const std::string& kind) {
  // The trailing space in the match keeps whole words apart and also means that calls recorded
  // without arguments, such as "OpenDevice" or "ClearDNS", are not found this way; compare the
  // full call list for those.
  Lines out;
  for (auto& line : sys.calls()) {
    if (line.rfind(kind + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Member order matters: the tunnel is built on the fake and the peer on the tunnel, and they are
// destroyed in reverse. Tests that loop over cases build their own trio instead, so that no
// applied address or route set leaks from one case to the next.
class EngineConfig : public ::testing::Test {
 protected:
  FakeSystem sys;
  Tunnel tunnel{sys};
  TunnelTestPeer peer{tunnel};
};

TEST_F(EngineConfig, FirstConfigurationOpensConfiguresAndRoutes) {
  LogCapture log;
  ASSERT_TRUE(peer.applyConfig(config({"10.0.0.0/8"})));
  // The whole list is compared, so order counts: the device exists before its address is set, and
  // routes come last.
  EXPECT_EQ(sys.calls(), (Lines{"OpenDevice", "Configure tun7 10.8.0.6 10.8.0.1 24 1400",
                                "SetDNS tun7 10.8.0.1 1.1.1.1", "AddRoute tun7 10.0.0.0/8"}));
  EXPECT_TRUE(log.has("adapter tun7 created"));
  EXPECT_TRUE(log.has("config ip=10.8.0.6/24 mtu=1400 dns=2"));
  EXPECT_TRUE(log.has("routes: 1 (split tunnel)"));
  EXPECT_EQ(tunnel.Status().Mode, "split");

  sys.clearCalls();
  peer.closeDevice();
  // No DelRoute is expected here: closing does not take the routes out one by one.
  EXPECT_EQ(sys.calls(), (Lines{"ClearDNS", "RemoveHostRoute"}));
  EXPECT_EQ(tunnel.Status().Mode, "split");  // the run's end clears the mode, not the device

  // After the clean-up the next configuration starts from nothing.
  sys.clearCalls();
  ASSERT_TRUE(peer.applyConfig(config({"10.0.0.0/8"})));
  EXPECT_EQ(sys.calls(), (Lines{"OpenDevice", "Configure tun7 10.8.0.6 10.8.0.1 24 1400",
                                "SetDNS tun7 10.8.0.1 1.1.1.1", "AddRoute tun7 10.0.0.0/8"}));
  // The fake keeps every device it handed out, so two entries prove that a new one was opened
  // rather than the closed one reused.
  EXPECT_EQ(sys.devices().size(), 2u);
  peer.closeDevice();
}

// DNS is cleared only when there was a device, while the host route is removed in either case.
TEST_F(EngineConfig, CloseWithoutDeviceStillRemovesTheHostRoute) {
  peer.closeDevice();
  EXPECT_EQ(sys.calls(), (Lines{"RemoveHostRoute"}));
}

TEST_F(EngineConfig, RouteSets) {
  struct Case {
    Lines routes;
    Lines added;
    std::string mode;
    std::string logLine;  // empty: no "routes:" line
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0/0", "10.0.0.0/8"},
       {"AddRoute tun7 0.0.0.0/1", "AddRoute tun7 10.0.0.0/8", "AddRoute tun7 128.0.0.0/1"},
       "full",
       "routes: 3 (full tunnel)"},
      {{"10.0.0.0/8", "10.1.0.0/8", "fd00::/8"},
       {"AddRoute tun7 10.0.0.0/8"},
       "split",
       "routes: 1 (split tunnel)"},
      {{" 192.168.5.0/24\t"},
       {"AddRoute tun7 192.168.5.0/24"},
       "split",
       "routes: 1 (split tunnel)"},
      {{"junk", "10.0.0.0/33", "::ffff:10.0.0.0/104", "", std::string("10.9.0.0\0/16", 12),
        std::string("0.0.0.0/0\0", 10)},
       {},
       "split",
       ""},
      {{}, {}, "split", ""},
      // Sorted by text, byte by byte: "10." before "172." before "9.".
      {{"9.0.0.0/8", "172.16.0.0/12", "10.1.2.3/16"},
       {"AddRoute tun7 10.1.0.0/16", "AddRoute tun7 172.16.0.0/12", "AddRoute tun7 9.0.0.0/8"},
       "split",
       "routes: 3 (split tunnel)"},
      {{"1.2.3.4/0", "0.0.0.0/1"},
       {"AddRoute tun7 0.0.0.0/1", "AddRoute tun7 128.0.0.0/1"},
       "full",
       "routes: 2 (full tunnel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.routes));
    FakeSystem s;
    Tunnel t(s);
    TunnelTestPeer p(t);
    LogCapture log;
    ASSERT_TRUE(p.applyConfig(config(c.routes)));
    EXPECT_EQ(callsOf(s, "AddRoute"), c.added);
    EXPECT_EQ(t.Status().Mode, c.mode);
    // Counts the lines instead of only looking for the text, so a second "routes:" line, or one
    // for a set that stayed empty, fails the case.
    int routeLines = 0;
    for (auto& line : log.lines()) routeLines += line.rfind("routes: ", 0) == 0;
    EXPECT_EQ(routeLines, c.logLine.empty() ? 0 : 1);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.has(c.logLine));
    }
    p.closeDevice();
  }
}

TEST_F(EngineConfig, LaterConfigurationsChangeOnlyTheDifference) {
  ASSERT_TRUE(peer.applyConfig(config({"10.0.0.0/8", "172.16.0.0/12"})));
  sys.clearCalls();
  {
    LogCapture log;
    peer.applyRoutes({"10.0.0.0/8", "172.16.0.0/12"});
    EXPECT_TRUE(sys.calls().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  peer.applyRoutes({"10.9.0.0/16", "10.0.0.0/8"});
  EXPECT_EQ(sys.calls(), (Lines{"DelRoute tun7 172.16.0.0/12", "AddRoute tun7 10.9.0.0/16"}));

  // Emptying a list that had routes removes them and says so.
  sys.clearCalls();
  LogCapture log;
  peer.applyRoutes({});
  EXPECT_EQ(sys.calls(), (Lines{"DelRoute tun7 10.0.0.0/8", "DelRoute tun7 10.9.0.0/16"}));
  EXPECT_TRUE(log.has("routes: 0 (split tunnel)"));
  peer.closeDevice();
}

// The address decides whether the interface is set up again. While it stays the same, a new MTU or
// DNS list alone does not reach the system.
TEST_F(EngineConfig, SameAddressOnReconnectLeavesTheInterfaceAlone) {
  ASSERT_TRUE(peer.applyConfig(config({"10.0.0.0/8"})));
  sys.clearCalls();
  auto again = config({"10.0.0.0/8"});
  again.mtu = 1300;
  again.dns = {true, {"9.9.9.9"}};
  ASSERT_TRUE(peer.applyConfig(again));
  EXPECT_TRUE(sys.calls().empty());

  // Built afresh from the baseline, so the expected calls carry MTU 1400 and the original DNS
  // servers, not the values of the configuration before. The route set is unchanged, hence no
  // AddRoute, and the open device is kept.
  auto moved = config({"10.0.0.0/8"});
  moved.ip = "10.8.0.7";
  ASSERT_TRUE(peer.applyConfig(moved));
  EXPECT_EQ(sys.calls(),
            (Lines{"Configure tun7 10.8.0.7 10.8.0.1 24 1400", "SetDNS tun7 10.8.0.1 1.1.1.1"}));
  EXPECT_EQ(sys.devices().size(), 1u);
  peer.closeDevice();
}

TEST_F(EngineConfig, MtuAndGatewayRules) {
  struct Case {
    int64_t mtu;
    std::string gateway;
    std::string configure;
  };
  // An MTU from 576 to 1500 is used as given and anything outside becomes 1400, with both edges
  // tried from each side. A gateway that is not an IPv4 address is replaced by the tunnel's own
  // address.
  const std::vector<Case> cases = {
      {0, "10.8.0.1", "Configure tun7 10.8.0.6 10.8.0.1 24 1400"},
      {575, "10.8.0.1", "Configure tun7 10.8.0.6 10.8.0.1 24 1400"},
      {1501, "10.8.0.1", "Configure tun7 10.8.0.6 10.8.0.1 24 1400"},
      {576, "10.8.0.1", "Configure tun7 10.8.0.6 10.8.0.1 24 576"},
      {1500, "10.8.0.1", "Configure tun7 10.8.0.6 10.8.0.1 24 1500"},
      {1400, "gateway", "Configure tun7 10.8.0.6 10.8.0.6 24 1400"},
      {1400, "", "Configure tun7 10.8.0.6 10.8.0.6 24 1400"},
      // Only the whole text counts, not what comes before a NUL.
      {1400, std::string("10.8.0.1\0; rm", 13), "Configure tun7 10.8.0.6 10.8.0.6 24 1400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configure + " from mtu " + std::to_string(c.mtu) + " gateway " + c.gateway);
    FakeSystem s;
    Tunnel t(s);
    TunnelTestPeer p(t);
    auto cfg = config();
    cfg.mtu = c.mtu;
    cfg.gateway = c.gateway;
    ASSERT_TRUE(p.applyConfig(cfg));
    EXPECT_EQ(callsOf(s, "Configure"), Lines{c.configure});
    p.closeDevice();
  }
}

TEST_F(EngineConfig, InvalidAddressOrPrefixIsRefusedBeforeAnyDevice) {
  struct Case {
    std::string ip;
    int64_t prefix;
  };
  // Prefixes 0 and 33 lie just outside the accepted range. The strings with a NUL need their
  // explicit length, since a plain literal would end at the NUL and turn into the valid 10.0.0.2.
  const std::vector<Case> cases = {
      {"10.0.0.2", 0},
      {"10.0.0.2", 33},
      {"fd00::2", 64},
      {"::ffff:10.0.0.2", 24},
      {"", 24},
      {"10.0.0", 24},
      {std::string("10.0.0.2\0evil", 13), 24},
      {std::string("10.0.0.2\0", 9), 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + "/" + std::to_string(c.prefix));
    FakeSystem s;
    Tunnel t(s);
    TunnelTestPeer p(t);
    auto cfg = config({"10.0.0.0/8"});
    cfg.ip = c.ip;
    cfg.prefix = c.prefix;
    auto r = p.applyConfig(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ค่าที่เซิร์ฟเวอร์ส่งมาไม่ถูกต้อง");
    // Not even OpenDevice was called, so a refusal leaves nothing to clean up.
    EXPECT_TRUE(s.calls().empty());
  }
}

TEST_F(EngineConfig, SystemFailures) {
  {
    FakeSystem s;
    s.failCalls("OpenDevice", "no utun");
    Tunnel t(s);
    auto r = TunnelTestPeer(t).applyConfig(config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "สร้างการ์ดเครือข่าย Veltrune ไม่ได้: no utun");
  }
  {
    FakeSystem s;
    s.failCalls("Configure", "ifconfig failed");
    Tunnel t(s);
    TunnelTestPeer p(t);
    auto r = p.applyConfig(config({"10.0.0.0/8"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ตั้ง IP ไม่สำเร็จ: ifconfig failed");
    EXPECT_TRUE(callsOf(s, "AddRoute").empty());
    // The device stays until the clean-up, and the address was not taken as applied.
    EXPECT_FALSE(s.devices().at(0)->closed());
    s.clearCalls();
    // Same address as the failed attempt. Had it been remembered as applied, this call would skip
    // the interface and succeed; instead Configure is tried once more and fails again.
    EXPECT_FALSE(p.applyConfig(config()));
    EXPECT_EQ(callsOf(s, "Configure").size(), 1u);
    p.closeDevice();
  }
  {
    FakeSystem s;
    s.failCalls("SetDNS", "scutil failed");
    s.failCalls("AddRoute tun7 10.0.0.0/8", "route failed");
    Tunnel t(s);
    TunnelTestPeer p(t);
    LogCapture log;
    // DNS and route failures are only logged and the configuration succeeds, unlike a failure of
    // OpenDevice or Configure, which ends it with an error.
    ASSERT_TRUE(p.applyConfig(config({"10.0.0.0/8", "172.16.0.0/12"})));
    EXPECT_TRUE(log.has("set dns: scutil failed"));
    EXPECT_TRUE(log.has("route add 10.0.0.0/8: route failed"));
    EXPECT_TRUE(log.has("routes: 2 (split tunnel)"));
    // A route whose addition failed counts as applied: the same list changes nothing.
    s.clearCalls();
    p.applyRoutes({"10.0.0.0/8", "172.16.0.0/12"});
    EXPECT_TRUE(s.calls().empty());
    p.closeDevice();
  }
}

TEST_F(EngineConfig, OverrideReplacesTheServersRoutesEveryTime) {
  tunnel.routeOverride = {"10.0.0.0/8"};
  ASSERT_TRUE(peer.applyConfig(config({"0.0.0.0/0"})));
  EXPECT_EQ(callsOf(sys, "AddRoute"), Lines{"AddRoute tun7 10.0.0.0/8"});
  EXPECT_EQ(tunnel.Status().Mode, "split");
  sys.clearCalls();
  peer.applyRoutes({"172.16.0.0/12"});
  EXPECT_TRUE(sys.calls().empty());
  peer.closeDevice();
}

}  // namespace
}  // namespace veltrune
