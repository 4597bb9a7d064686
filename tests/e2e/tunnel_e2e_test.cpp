// Whole tunnels between network namespaces: the console in a client namespace, vtpd with a
// real TUN interface in a server namespace, real traffic across, and nothing of ours left in
// the client's configuration afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "service/net/sh.h"
#include "tests/e2e/lab.h"
#include "tests/support/eventually.h"

namespace veltrune::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string ip = "/sbin/ip";
const std::string nft = "/usr/sbin/nft";
const std::string lostMessage = "การเชื่อมต่อขาด กำลังเชื่อมต่อใหม่";
const std::string retrying = " กำลังลองใหม่";
// The status line of a connected run that lost its connection, with its message.
const std::string reconnectingLine = "status: reconnecting ip=10.77.0.2 mode=full ";

std::set<std::string> firstWords(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string w;
    if (words >> w) out.insert(w);
  }
  return out;
}

class NamespaceTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.ready()) GTEST_SKIP() << lab.whyNot();
  }

  void startServer(std::vector<std::string> extra = {"--routes", "0.0.0.0/0"}) {
    ASSERT_TRUE(lab.startServer(extra)) << lab.serverLog();
  }

  // Starts the console and waits for the tunnel; returns the tunnel's interface name.
  std::string connect(Process& console, const std::vector<std::string>& extra = {}) {
    console = lab.startConsole(extra);
    if (!lab.waitLog("status: connected", 20s, lab.countLog("status: connected") + 1)) {
      ADD_FAILURE() << "no connection\n" << lab.consoleLog() << lab.consoleOutput();
      return {};
    }
    std::string log = lab.consoleLog();
    auto at = log.rfind("adapter ");
    if (at == std::string::npos) return {};
    std::istringstream words(log.substr(at + 8));
    std::string name;
    words >> name;
    return name;
  }

  void stop(Process& console, int wantStatus = 0) {
    console.signal(SIGINT);
    auto status = console.wait(15s);
    ASSERT_TRUE(status) << "the console did not end";
    EXPECT_EQ(*status, wantStatus) << lab.consoleLog();
  }

  std::string routesOf(const std::string& ifname) {
    return lab.client({ip, "-4", "route", "show", "dev", ifname});
  }

  // Nothing of ours is left in the client's configuration.
  void expectCleanClient() {
    EXPECT_EQ(readFile(lab.resolvConf()), lab.originalResolvConf());
    EXPECT_FALSE(std::filesystem::exists(lab.resolvBackup()));
    EXPECT_FALSE(std::filesystem::exists(lab.routeState()));
    std::string routes = lab.client({ip, "-4", "route", "show"});
    EXPECT_EQ(firstWords(routes), (std::set<std::string>{"default", "192.0.2.0/24"})) << routes;
    EXPECT_THAT(lab.client({ip, "-o", "link", "show"}), Not(HasSubstr(": vt")));
  }

  // Drops the client's traffic on its physical link, both ways, when it matches condition (all
  // of it when empty). The rules live in a table of the client's namespace, which goes with the
  // lab even when the test fails.
  bool faultOnLink(const std::string& condition = "") {
    return lab.clientOk({nft, "add table inet fault"}) &&
           lab.clientOk({nft, "add chain inet fault in { type filter hook input priority 0 ; }"}) &&
           lab.clientOk(
               {nft, "add chain inet fault out { type filter hook output priority 0 ; }"}) &&
           lab.clientOk(
               {nft, "add rule inet fault in iifname cli0 " + condition + " counter drop"}) &&
           lab.clientOk(
               {nft, "add rule inet fault out oifname cli0 " + condition + " counter drop"});
  }
  bool healLink() { return lab.clientOk({nft, "delete table inet fault"}); }

  // A ping from the client that gets its reply before limit passes, one try a second.
  bool pingsWithin(std::chrono::seconds limit, const std::string& host) {
    return testing::eventually(
        [&] { return lab.clientOk({"/bin/ping", "-c", "1", "-W", "1", host}); }, limit, 200ms);
  }

  // Counts what leaves through the physical link for anywhere but the VPN server and the
  // link's own network, before any fault drops it.
  bool countLeaks() {
    return lab.clientOk({nft, "add table inet watch"}) &&
           lab.clientOk(
               {nft, "add chain inet watch out { type filter hook output priority -10 ; }"}) &&
           lab.clientOk({nft,
                         "add rule inet watch out oifname cli0 ip daddr != { 203.0.113.10, "
                         "192.0.2.0/24 } counter"});
  }
  // The packets the first counter of a chain has seen (-1 when there is none).
  long counted(const std::string& tableAndChain) {
    std::string chain = lab.client({nft, "list chain inet " + tableAndChain});
    auto at = chain.find("counter packets ");
    if (at == std::string::npos) return -1;
    return std::stol(chain.substr(at + 16));
  }

  // What the client namespace and the service hold: every route of every table (IPv4 and
  // IPv6), the service's open descriptors and its threads.
  struct Footprint {
    std::multiset<std::string> routes;
    int descriptors = 0;
    int threads = 0;
  };
  // The kernel adds the link's IPv6 address (and its local route) a moment after the lab is
  // built: a snapshot of the routes taken before that would differ from any taken later.
  bool linkLocalAddressAssigned() {
    return testing::eventually(
        [&] {
          return lab.client({ip, "-6", "route", "show", "table", "local"}).contains("fe80");
        },
        10s, 100ms);
  }
  std::multiset<std::string> allRoutes() {
    std::multiset<std::string> routes;
    for (const char* family : {"-4", "-6"}) {
      std::istringstream in(lab.client({ip, family, "route", "show", "table", "all"}));
      for (std::string line; std::getline(in, line);) routes.insert(line);
    }
    return routes;
  }
  // allRoutes() while connected, with the tunnel's address and interface name (those of the
  // newest run in the log) written as TUNNEL-IP and TUNNEL-IF.
  std::multiset<std::string> tunnelRoutes() {
    const std::string log = lab.consoleLog();
    auto wordAfter = [&](const std::string& text) {
      auto at = log.rfind(text);
      if (at == std::string::npos) return std::string();
      std::istringstream words(log.substr(at + text.size()));
      std::string w;
      words >> w;
      return w;
    };
    const std::string address = wordAfter("connected ip="), ifname = wordAfter("adapter ");
    std::multiset<std::string> out;
    for (std::string line : allRoutes()) {
      for (const auto& [word, name] : {std::pair{address, "TUNNEL-IP"}, {ifname, "TUNNEL-IF"}}) {
        if (word.empty()) continue;
        for (auto at = line.find(word + " "); at != std::string::npos;
             at = line.find(word + " ")) {
          line.replace(at, word.size(), name);
        }
      }
      out.insert(line);
    }
    return out;
  }
  Footprint footprint(const std::string& proc) {
    Footprint f;
    f.routes = allRoutes();
    auto entries = [](const std::string& dir) {
      std::error_code ec;
      int n = 0;
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
           it.increment(ec)) {
        ++n;
      }
      return n;
    };
    f.descriptors = entries(proc + "/fd");
    f.threads = entries(proc + "/task");
    return f;
  }

  // Sends one command to vtpd's control socket; its JSON answer (discarded when invalid).
  nlohmann::json serverCommand(const std::string& control, const std::string& command) {
    auto r =
        sh("/bin/sh", {"-c", "printf '%s\\n' \"$1\" | /usr/bin/socat -t 5 - UNIX-CONNECT:\"$2\"",
                       "sh", command, control});
    return nlohmann::json::parse(r.output, nullptr, false);
  }
  // Closes every open session of vtpd but the newest.
  void closeAllButTheNewest(const std::string& control) {
    nlohmann::json sessions = serverCommand(control, "sessions")["sessions"];
    if (!sessions.is_array()) return;
    for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
      if (sessions[i].value("open", false)) {
        serverCommand(control, "close id=" + std::to_string(sessions[i].value("id", 0)));
      }
    }
  }

  Lab lab;
};

TEST_F(NamespaceTunnel, FullTunnelCarriesTrafficAndLeavesNothingBehind) {
  startServer();
  Process console;
  std::string vt = connect(console);
  ASSERT_FALSE(vt.empty());

  // The kernel's routes into the tunnel are the server's, the full tunnel as two halves.
  std::string routes = routesOf(vt);
  EXPECT_EQ(firstWords(routes),
            (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "10.77.0.0/24", "10.77.0.1"}))
      << routes;
  EXPECT_THAT(lab.client({ip, "-4", "addr", "show", "dev", vt}),
              HasSubstr("inet 10.77.0.2 peer 10.77.0.1/32"));
  EXPECT_THAT(lab.client({ip, "link", "show", "dev", vt}), HasSubstr("mtu 1400"));
  EXPECT_THAT(lab.consoleLog(), HasSubstr("mode=full"));
  // The server itself stays on the physical network; everything else enters the tunnel.
  EXPECT_THAT(lab.client({ip, "-4", "route", "show", "203.0.113.10"}),
              HasSubstr("via 192.0.2.1 dev cli0"));
  EXPECT_THAT(lab.client({ip, "-4", "route", "get", "198.51.100.1"}), HasSubstr("dev " + vt));

  // DNS points at the tunnel's server while connected (it answers the server's name with an
  // inside address), while the physical-network resolver still asks the physical network's
  // server, through the physical interface.
  EXPECT_EQ(readFile(lab.resolvConf()).find("192.0.2.1"), std::string::npos);
  EXPECT_THAT(readFile(lab.resolvConf()), HasSubstr("nameserver 10.77.0.1\n"));
  EXPECT_EQ(readFile(lab.resolvBackup()), lab.originalResolvConf());
  EXPECT_THAT(lab.clientProgram({"/usr/bin/getent", "hosts", "vpn.test.veltrune"}),
              HasSubstr("10.99.0.99"));
  std::string report = lab.clientService({"--resolve", "--server", "vpn.test.veltrune"});
  EXPECT_THAT(report, HasSubstr("gateway=192.0.2.1 interface=cli0 dns=[192.0.2.1]")) << report;
  EXPECT_THAT(report, HasSubstr("vpn.test.veltrune -> [203.0.113.10] <nil>")) << report;

  // Traffic crosses: pings to the gateway and beyond it, and a TCP transfer.
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}));
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "2", "-i", "0.2", "-W", "2", "10.99.0.1"}));
  Process iperf =
      lab.serverProcess({"/usr/bin/iperf3", "-s", "-1", "-B", "10.77.0.1"}, "iperf.out");
  ASSERT_TRUE(lab.serverListens(5201));
  EXPECT_TRUE(lab.clientOk({"/usr/bin/iperf3", "-c", "10.77.0.1", "-n", "4M"}));
  EXPECT_TRUE(iperf.wait(10s));
  // And the other way, so that both sides' devices both split and join TCP segments.
  Process iperfBack =
      lab.serverProcess({"/usr/bin/iperf3", "-s", "-1", "-B", "10.77.0.1"}, "iperf-back.out");
  ASSERT_TRUE(lab.serverListens(5201));
  EXPECT_TRUE(lab.clientOk({"/usr/bin/iperf3", "-c", "10.77.0.1", "-n", "4M", "-R"}));
  EXPECT_TRUE(iperfBack.wait(10s));
  // Both devices took the path asked for: offloads unless VELTRUNE_TUN_OFFLOAD=off (the second
  // run of these tests).
  const char* offload = std::getenv("VELTRUNE_TUN_OFFLOAD");
  const std::string path =
      offload && std::string(offload) == "off" ? ": plain packets" : ": offloads (TSO";
  EXPECT_THAT(lab.consoleLog(), HasSubstr("tun " + vt + path));
  EXPECT_THAT(lab.serverLog(), HasSubstr("tun sink vts"));
  EXPECT_THAT(lab.serverLog(), HasSubstr(path));

  stop(console);
  EXPECT_THAT(lab.consoleLog(), HasSubstr("status: idle"));
  expectCleanClient();
}

TEST_F(NamespaceTunnel, SplitTunnelWithRoutesAndBypass) {
  startServer({"--routes", "10.0.0.0/8,172.16.0.0/12"});
  Process console;
  std::string vt =
      connect(console, {"--routes", "10.99.0.0/16, ,10.98.1.2/16", "--bypass", "198.51.100.0/24"});
  ASSERT_FALSE(vt.empty());
  // --routes replaces the server's list.
  EXPECT_EQ(firstWords(routesOf(vt)),
            (std::set<std::string>{"10.98.0.0/16", "10.99.0.0/16", "10.77.0.0/24", "10.77.0.1"}));
  EXPECT_THAT(lab.consoleLog(), HasSubstr("mode=split"));
  EXPECT_THAT(lab.client({ip, "-4", "route", "show", "198.51.100.0/24"}),
              HasSubstr("via 192.0.2.1 dev cli0"));
  EXPECT_EQ(readFile(lab.routeState()), "host 203.0.113.10\nnet 198.51.100.0/24\n");
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "2", "-i", "0.2", "-W", "2", "10.99.0.1"}));
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "1", "-W", "2", "198.51.100.1"}));

  stop(console);
  expectCleanClient();
}

TEST_F(NamespaceTunnel, BadPrefixEndsBeforeAnythingIsConfigured) {
  startServer();
  for (auto option : {"--bypass", "--routes"}) {
    Process console = lab.startConsole({option, "10.0.0.0/33"});
    auto status = console.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(lab.consoleOutput(), HasSubstr("bad prefix \"10.0.0.0/33\""));
    expectCleanClient();
  }
  EXPECT_THAT(lab.serverLog(), Not(HasSubstr("logged in")));
}

TEST_F(NamespaceTunnel, RefusedPasswordEndsWithStatusOne) {
  startServer();
  Process console = lab.startConsole({}, "wrong");
  auto status = console.wait(20s);
  ASSERT_TRUE(status) << lab.consoleLog();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(lab.consoleLog(), HasSubstr("status: error"));
  expectCleanClient();
}

TEST_F(NamespaceTunnel, SignalsReconnectWithTheTokenAndNudge) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console).empty());

  // A reconnect within one status tick shows no status line of its own; the engine's
  // "connected" line counts the connections.
  console.signal(SIGUSR1);
  ASSERT_TRUE(lab.waitLog("connected ip=", 20s, 2)) << lab.consoleLog();
  EXPECT_EQ(lab.countLog("SIGUSR1: dropping the connection without BYE"), 1);
  // The second login used the session's token, not the password.
  auto second = readFile(lab.recordDir() / "request-0002.http");
  EXPECT_THAT(second, HasSubstr("Authorization: Bearer ")) << second;

  console.signal(SIGUSR2);
  ASSERT_TRUE(lab.waitLog("connected ip=", 20s, 3)) << lab.consoleLog();
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "1", "-W", "2", "10.77.0.1"}));
  stop(console);
  expectCleanClient();
}

TEST_F(NamespaceTunnel, ForEndsWithAGoodbye) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console, {"--for", "2s"}).empty());
  auto status = console.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(lab.countLog("--for elapsed: disconnecting"), 1);
  std::string log = lab.consoleLog();
  auto lastStatus = log.rfind("status: ");
  ASSERT_NE(lastStatus, std::string::npos);
  EXPECT_THAT(log.substr(lastStatus), ::testing::StartsWith("status: idle"));
  EXPECT_THAT(lab.serverLog(), HasSubstr("goodbye from the client"));
  expectCleanClient();
}

TEST_F(NamespaceTunnel, PhysicalNetworkChangeReconnectsOnce) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console).empty());
  // Another gateway on the same link, as after moving to another network.
  ASSERT_TRUE(
      lab.clientOk({ip, "route", "replace", "default", "via", "192.0.2.254", "dev", "cli0"}));
  ASSERT_TRUE(lab.waitLog("connected ip=", 20s, 2)) << lab.consoleLog();
  // The reconnect's own route changes settle too; they must not count as another change.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lab.countLog("network changed: 192.0.2.1|cli0|192.0.2.2 -> 192.0.2.254|cli0|192.0.2.2"),
            1)
      << lab.consoleLog();
  EXPECT_EQ(lab.countLog("network changed"), 1);
  EXPECT_THAT(lab.client({ip, "-4", "route", "show", "203.0.113.10"}),
              HasSubstr("via 192.0.2.254 dev cli0"));
  stop(console);
}

// Moves to another network and back, twenty times in a row while a ping stream crosses the
// tunnel: each move changes the address and the gateway at once (one batch of the ip tool, well
// inside the watcher's settle time), and each ends in exactly one reconnect after which traffic
// crosses again. Back on the first network, the client's routes are what they were and the
// service holds no more descriptors or threads than before.
TEST_F(NamespaceTunnel, TwentyNetworkMovesReconnectEachTimeWithoutLeaks) {
  const std::string control = (lab.dir() / "vtpd.sock").string();
  startServer({"--routes", "0.0.0.0/0", "--control-socket", control});
  Process console;
  ASSERT_FALSE(connect(console).empty());
  const std::string proc = "/proc/" + std::to_string(console.pid());
  ASSERT_THAT(readFile(proc + "/comm"), HasSubstr("veltrune-servic"));
  // Deleting the primary address must keep the link's routes: the new address takes its place.
  ASSERT_TRUE(
      lab.clientOk({"/sbin/sysctl", "-q", "-w", "net.ipv4.conf.cli0.promote_secondaries=1"}));
  Process load = lab.clientProcess({"/bin/ping", "-q", "-i", "0.02", "-s", "1200", "10.77.0.1"},
                                   "ping-load.out");
  ASSERT_TRUE(pingsWithin(10s, "10.77.0.1"));
  ASSERT_TRUE(linkLocalAddressAssigned());
  const Footprint before = footprint(proc);

  struct Network {
    std::string address, gateway;
  } const networks[] = {{"192.0.2.2", "192.0.2.1"}, {"192.0.2.3", "192.0.2.254"}};
  const auto started = std::chrono::steady_clock::now();
  for (int move = 1; move <= 20; ++move) {
    SCOPED_TRACE("move " + std::to_string(move));
    const Network& from = networks[(move - 1) % 2];
    const Network& to = networks[move % 2];
    // The watcher reads the network 1.5 s after the first routing message of a burst. Our own
    // route changes (the connect's, then each reconnect's host route) open such a window; a
    // move made inside it can be read half done and count as two changes. Let it close first.
    std::this_thread::sleep_for(2s);
    const int connections = lab.countLog("connected ip=");
    std::ofstream(lab.dir() / "move.batch")
        << "addr add " << to.address << "/24 dev cli0\n"
        << "addr del " << from.address << "/24 dev cli0\n"
        << "route replace default via " << to.gateway << " dev cli0\n";
    ASSERT_TRUE(lab.clientOk({ip, "-batch", (lab.dir() / "move.batch").string()}));
    const std::string change = "network changed: " + from.gateway + "|cli0|" + from.address +
                               " -> " + to.gateway + "|cli0|" + to.address;
    ASSERT_TRUE(lab.waitLog(change, 20s, (move + 1) / 2)) << lab.consoleLog();
    ASSERT_TRUE(lab.waitLog("connected ip=", 30s, connections + 1)) << lab.consoleLog();
    // The old connection's goodbye could not leave (its address is gone), so the server still
    // routes the tunnel address to that session: end it, as a server does when the peer times
    // out.
    closeAllButTheNewest(control);
    ASSERT_TRUE(pingsWithin(10s, "10.77.0.1")) << lab.consoleLog() << lab.serverLog();
    EXPECT_THAT(lab.client({ip, "-4", "route", "show", "203.0.113.10"}),
                HasSubstr("via " + to.gateway + " dev cli0"));
    // One change seen and one reconnect per move, never a second for the reconnect's own
    // route changes.
    EXPECT_EQ(lab.countLog("network changed"), move);
  }
  std::cout << "20 moves: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  EXPECT_EQ(lab.countLog("connected ip="), 21);
  load.signal(SIGINT);
  EXPECT_TRUE(load.wait(5s));

  // Threads and descriptors of the connection come and go with it; wait for the last ones of
  // the replaced connection to end.
  Footprint after;
  EXPECT_TRUE(testing::eventually(
      [&] {
        after = footprint(proc);
        return after.descriptors <= before.descriptors && after.threads <= before.threads;
      },
      10s, 200ms));
  std::cout << "before: " << before.routes.size() << " routes, " << before.descriptors
            << " descriptors, " << before.threads << " threads; after: " << after.routes.size()
            << " routes, " << after.descriptors << " descriptors, " << after.threads
            << " threads\n";
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
  stop(console);
  expectCleanClient();
}

TEST_F(NamespaceTunnel, CrashLeftoversAreRemovedAtTheNextStart) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console, {"--bypass", "198.51.100.0/24"}).empty());
  console.signal(SIGKILL);
  ASSERT_TRUE(console.wait(5s));
  // The interface went with the process; the host route, the bypass route and DNS stayed.
  EXPECT_THAT(lab.client({ip, "-4", "route", "show", "198.51.100.0/24"}), HasSubstr("via"));
  EXPECT_TRUE(std::filesystem::exists(lab.routeState()));
  EXPECT_NE(readFile(lab.resolvConf()), lab.originalResolvConf());

  Process next;
  ASSERT_FALSE(connect(next).empty());
  EXPECT_EQ(lab.client({ip, "-4", "route", "show", "198.51.100.0/24"}), "");
  EXPECT_EQ(readFile(lab.resolvBackup()), lab.originalResolvConf());
  stop(next);
  expectCleanClient();
}

// The console killed at ten moments spread evenly over a connect, from its start to its
// "connected" line: each time the next start removes what the killed one left in routes and
// DNS, and connects with the routes and DNS of a clean connect; after its goodbye the client is
// as it was before the first connect.
TEST_F(NamespaceTunnel, KilledAnywhereInAConnectTheNextStartCleansUp) {
  startServer();
  const std::vector<std::string> bypass = {"--bypass", "198.51.100.0/24"};
  ASSERT_TRUE(linkLocalAddressAssigned());
  const auto routesBefore = allRoutes();
  const std::string resolvBefore = readFile(lab.resolvConf());
  // A clean connect: how long it takes, and what it configures (the server gives each login
  // an address of its own, so routes are compared with the tunnel's address and name as words).
  auto started = std::chrono::steady_clock::now();
  Process console = lab.startConsole(bypass);
  ASSERT_TRUE(lab.waitLog("connected ip=", 20s)) << lab.consoleLog();
  const auto connectTime = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(lab.waitLog("status: connected", 20s)) << lab.consoleLog();
  const auto routesConnected = tunnelRoutes();
  const std::string resolvConnected = readFile(lab.resolvConf());
  stop(console);
  ASSERT_EQ(allRoutes(), routesBefore);

  constexpr int runs = 10;
  for (int run = 0; run < runs; ++run) {
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        connectTime * (2 * run + 1) / (2 * runs));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    const std::size_t logBefore = lab.consoleLog().size();
    Process doomed = lab.startConsole(bypass);
    std::this_thread::sleep_for(delay);
    doomed.signal(SIGKILL);
    ASSERT_TRUE(doomed.wait(5s));
    std::istringstream doomedLog(lab.consoleLog().substr(logBefore));
    std::string lastLine = "(nothing logged)";
    for (std::string line; std::getline(doomedLog, line);) lastLine = line;
    std::cout << "killed after " << delay.count() << " ms, last: " << lastLine << "\n";

    Process next;
    ASSERT_FALSE(connect(next, bypass).empty());
    EXPECT_EQ(tunnelRoutes(), routesConnected);
    EXPECT_EQ(readFile(lab.resolvConf()), resolvConnected);
    EXPECT_EQ(readFile(lab.resolvBackup()), resolvBefore);
    stop(next);
    EXPECT_EQ(allRoutes(), routesBefore);
    EXPECT_EQ(readFile(lab.resolvConf()), resolvBefore);
  }
  expectCleanClient();
}

TEST_F(NamespaceTunnel, ServerRestartUnderALiveSession) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console).empty());
  lab.stopServer();
  // Refused while it is away (the moment between losing the connection and the first retry is
  // too short to be seen reliably).
  ASSERT_TRUE(lab.waitLog(reconnectingLine + "ติดต่อเซิร์ฟเวอร์ไม่ได้" + retrying, 20s))
      << lab.consoleLog();
  startServer();
  ASSERT_TRUE(lab.waitLog("connected ip=", 40s, 2)) << lab.consoleLog();
  EXPECT_TRUE(pingsWithin(10s, "10.77.0.1")) << lab.consoleLog();
  stop(console);
  expectCleanClient();
}

// A server that stays silent (everything between client and server dropped) ends the
// connection at the receive timeout the server sets; routes and DNS stay, nothing goes out of
// the physical link meanwhile, and the tunnel comes back by itself when the link heals.
TEST_F(NamespaceTunnel, BlackholeReconnectsWhenTheLinkHealsWithoutLeaking) {
  startServer({"--routes", "0.0.0.0/0", "--keepalive", "1", "--timeout", "3"});
  Process console;
  std::string vt = connect(console);
  ASSERT_FALSE(vt.empty());
  const std::string routes = lab.client({ip, "-4", "route", "show"});
  const std::string resolv = readFile(lab.resolvConf());
  ASSERT_TRUE(countLeaks());

  ASSERT_TRUE(faultOnLink());
  ASSERT_TRUE(lab.waitLog("no data from server for 3s", 20s)) << lab.consoleLog();
  ASSERT_TRUE(lab.waitLog(reconnectingLine + lostMessage, 10s)) << lab.consoleLog();
  // Cut off, traffic for the outside still enters the tunnel (and goes nowhere).
  EXPECT_FALSE(lab.clientOk({"/bin/ping", "-c", "1", "-W", "1", "198.51.100.1"}));
  EXPECT_THAT(lab.client({ip, "-4", "route", "get", "198.51.100.1"}), HasSubstr("dev " + vt));
  EXPECT_EQ(lab.client({ip, "-4", "route", "show"}), routes);
  EXPECT_EQ(readFile(lab.resolvConf()), resolv);

  ASSERT_TRUE(healLink());
  ASSERT_TRUE(lab.waitLog("connected ip=", 30s, 2)) << lab.consoleLog();
  // The server may still hold the old session for a moment after the client is back.
  EXPECT_TRUE(pingsWithin(10s, "10.99.0.1")) << lab.consoleLog();
  EXPECT_EQ(lab.client({ip, "-4", "route", "show"}), routes);
  EXPECT_EQ(readFile(lab.resolvConf()), resolv);
  EXPECT_EQ(counted("watch out"), 0);
  stop(console);
  expectCleanClient();
}

// 5% of the link's packets lost each way: the outer connection retransmits, the tunnel stays
// up and a transfer through it completes.
TEST_F(NamespaceTunnel, FivePercentLossKeepsTheTunnelUp) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console).empty());
  ASSERT_TRUE(faultOnLink("numgen random mod 100 < 5"));

  Process iperf =
      lab.serverProcess({"/usr/bin/iperf3", "-s", "-1", "-B", "10.77.0.1"}, "iperf.out");
  ASSERT_TRUE(lab.serverListens(5201));
  // Four seconds of sending; the receiver's figure is what crossed.
  std::string report = lab.client(
      {"/usr/bin/timeout", "60", "/usr/bin/iperf3", "-c", "10.77.0.1", "-t", "4", "-f", "m"});
  ASSERT_THAT(report, HasSubstr("iperf Done.")) << report << lab.consoleLog();
  auto receiver = report.rfind(" receiver");
  ASSERT_NE(receiver, std::string::npos) << report;
  auto lineStart = report.rfind('\n', receiver) + 1;
  std::cout << "through 5% loss: " << report.substr(lineStart, receiver - lineStart) << "\n";
  EXPECT_TRUE(iperf.wait(10s));
  EXPECT_GT(counted("fault out"), 0);  // the loss was there
  EXPECT_EQ(lab.countLog("connected ip="), 1) << lab.consoleLog();
  EXPECT_EQ(lab.countLog("status: reconnecting"), 0) << lab.consoleLog();
  ASSERT_TRUE(healLink());
  stop(console);
  expectCleanClient();
}

// The server crashes (no goodbye), and what comes back first takes the connection and the
// request but never answers: each shows in the status, and the tunnel returns with the real
// server.
TEST_F(NamespaceTunnel, ServerCrashAndSilentServerThenRecovery) {
  startServer();
  Process console;
  ASSERT_FALSE(connect(console).empty());
  lab.stopServer(SIGKILL);
  startServer({"--routes", "0.0.0.0/0", "--scenario", "silent"});
  ASSERT_TRUE(lab.waitLog("connection lost: ", 20s)) << lab.consoleLog();
  ASSERT_TRUE(lab.waitLog("status: reconnecting", 20s)) << lab.consoleLog();
  // The attempt that meets the silent server ends at its 15-second deadline.
  ASSERT_TRUE(lab.waitLog(reconnectingLine + "เซิร์ฟเวอร์ตอบกลับไม่ถูกต้อง" + retrying, 40s))
      << lab.consoleLog();
  EXPECT_GE(lab.countLog("open: "), 1) << lab.consoleLog();

  lab.stopServer();
  startServer();
  ASSERT_TRUE(lab.waitLog("connected ip=", 40s, 2)) << lab.consoleLog();
  EXPECT_TRUE(pingsWithin(10s, "10.77.0.1")) << lab.consoleLog();
  stop(console);
  expectCleanClient();
}

}  // namespace
}  // namespace veltrune::e2e
