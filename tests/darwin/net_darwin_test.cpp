#include "service/net/darwin/net_darwin.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/net/darwin/scutil_dns.h"
#include "tests/darwin/dns_responder.h"
#include "tests/darwin/stand_in_tools.h"
#include "tests/support/log_capture.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One netstat line, with the columns destination, gateway, flags and interface. The parser needs
// all four: the gateway comes from the second and the interface from the fourth.
constexpr const char* wifi = "default            192.168.1.1        UGScg          en0";
// Shell text for behave(). The error that darwinSys builds from such a failure is the command
// line, then ": exit status 1 ", then this output.
const std::string failExists = "echo 'route: writing to routing table: File exists'; exit 1";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Moves a manual clock on whenever the code under test sleeps on it, so ten 100 ms pauses
// pass at once; remembers how far it moved the clock.
class AutoAdvance {
 public:
  // start_ is read before the thread starts, so moved() counts every step the thread makes.
  explicit AutoAdvance(ManualClock& clock) : clock_(clock), start_(clock.now()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 20 ms limit brings the loop back to stop_ when nothing sleeps on the clock. Without
        // it, join() in the destructor could wait for ever.
        if (clock_.awaitSleepers(1, 20ms)) {
          clock_.advance(100ms);
        }
      }
    });
  }
  // The thread uses the clock by reference, so the clock must outlive this object. After the join
  // nothing moves the clock any more.
  ~AutoAdvance() {
    stop_ = true;
    thread_.join();
  }
  // Read from the clock itself: the sleeper may return before this thread's advance() does.
  Duration moved() const { return clock_.now() - start_; }

 private:
  ManualClock& clock_;
  std::atomic<bool> stop_ = false;
  TimePoint start_;
  std::thread thread_;
};

TEST(ParseDefaultRoute, SkipsTunnelsAndKeepsOnlyIPv4Gateways) {
  struct Case {
    const char* name;
    std::string table;
    std::string gateway, ifname;
  } cases[] = {
      {"wi-fi", std::string(wifi) + "\n127  127.0.0.1  UCS  lo0\n", "192.168.1.1", "en0"},
      {"only through a utun", "default  link#18  UCSg  utun3\n", "", ""},
      {"a vpn's utun first", "default link#18 UCSg utun3\ndefault 10.0.0.1 UGScIg en7\n",
       "10.0.0.1", "en7"},
      {"link-layer gateway", "default  link#14  UCSg  ppp0\n", "", "ppp0"},
      {"too few columns", "default 192.168.1.1 UG\n", "", ""},
      {"no default", "127  127.0.0.1  UCS  lo0\n", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseDefaultRoute(c.table);
    EXPECT_EQ(r.gateway, c.gateway) << c.name;
    EXPECT_EQ(r.ifname, c.ifname) << c.name;
  }
}

TEST(DarwinSys, ConfigureAddsTheSubnetRouteBelowThirtyTwo) {
  const std::string ifconfig =
      "ifconfig utun4 inet 10.8.0.6 10.8.0.1 netmask 255.255.255.255 mtu 1400 up";
  struct Case {
    const char* name;
    int prefix;
    std::string routeBehaviour;
    Lines calls;
    Lines log;
  } cases[] = {
      {"/32", 32, "", {ifconfig}, {}},
      {"/24", 24, "", {ifconfig, "route -n add -net 10.8.0.0/24 -interface utun4"}, {}},
      {"/24 whose route exists",
       24,
       failExists,
       {ifconfig, "route -n add -net 10.8.0.0/24 -interface utun4"},
       {"route -n add -net 10.8.0.0/24 -interface utun4: exit status 1 route: writing to routing "
        "table: File exists"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInTools t;
    t.behave("route", c.routeBehaviour);
    darwinSys sys({}, t.tools());
    testing::LogCapture log;
    EXPECT_TRUE(sys.Configure("utun4", "10.8.0.6", "10.8.0.1", c.prefix, 1400));
    EXPECT_EQ(t.calls(), c.calls);
    EXPECT_EQ(log.lines(), c.log);
  }

  // A failing ifconfig, unlike a failing route, makes Configure fail. The single recorded call
  // shows that no route is tried on an interface that could not be set up.
  testing::StandInTools t;
  t.behave("ifconfig", "echo 'ifconfig: interface utun4 does not exist'; exit 1");
  darwinSys sys({}, t.tools());
  auto r = sys.Configure("utun4", "10.8.0.6", "10.8.0.1", 24, 1400);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ifconfig.substr(0, 9) + ifconfig.substr(9) +
                                  ": exit status 1 ifconfig: interface utun4 does not exist");
  EXPECT_EQ(t.calls().size(), 1u);
}

TEST(DarwinSys, TunnelRoutesGoIntoTheInterface) {
  testing::StandInTools t;
  darwinSys sys({}, t.tools());
  EXPECT_TRUE(sys.AddRoute("utun4", *Prefix::parse("0.0.0.0/1")));
  t.behave("route", failExists);
  auto r = sys.DelRoute("utun4", *Prefix::parse("128.0.0.0/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "route -n delete -net 128.0.0.0/1 -interface utun4: exit status 1 route: writing to "
            "routing table: File exists");
  EXPECT_EQ(t.calls(), (Lines{"route -n add -net 0.0.0.0/1 -interface utun4",
                              "route -n delete -net 128.0.0.0/1 -interface utun4"}));
}

// The host route keeps the server reachable outside the tunnel, so it must follow the physical
// default route and not a utun. Without a gateway address it names the interface instead, and the
// log line then has two spaces where the gateway would stand. With only a utun default nothing is
// added, logged or written to the state file.
TEST(DarwinSys, HostRouteFollowsTheDefaultRoute) {
  struct Case {
    const char* name;
    std::string table;
    Lines calls;
    std::string log;
  } cases[] = {
      {"through the gateway",
       wifi,
       {"netstat -rn -f inet", "route -n add -host 203.0.113.10 192.168.1.1"},
       "host route 203.0.113.10 via 192.168.1.1 en0"},
      {"link-layer gateway",
       "default  link#14  UCSg  ppp0",
       {"netstat -rn -f inet", "route -n add -host 203.0.113.10 -interface ppp0"},
       "host route 203.0.113.10 via  ppp0"},
      {"only a utun default", "default  link#18  UCSg  utun3", {"netstat -rn -f inet"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInTools t;
    t.routingTable(c.table);
    darwinSys sys({}, t.tools());
    testing::LogCapture log;
    sys.EnsureHostRoute(*IPAddr::parse("203.0.113.10"));
    EXPECT_EQ(t.calls(), c.calls);
    EXPECT_EQ(log.lines(), c.log.empty() ? Lines{} : Lines{c.log});
    EXPECT_EQ(std::filesystem::exists(t.routeState()), !c.log.empty());
  }
}

TEST(DarwinSys, HostRouteIsInstalledOnceAndReplacedForAnotherServer) {
  testing::StandInTools t;
  t.routingTable(wifi);
  // The prefixes given to the constructor are routed through the same gateway as the server, and
  // are added and deleted together with its host route.
  darwinSys sys({*Prefix::parse("192.168.50.0/24")}, t.tools());
  auto first = *IPAddr::parse("203.0.113.10");

  sys.EnsureHostRoute(first);
  // The second call for the same server reads the routing table again, which is the last netstat
  // below, but changes nothing because server and gateway are as before.
  sys.EnsureHostRoute(first);
  EXPECT_EQ(t.calls(),
            (Lines{"netstat -rn -f inet", "route -n add -host 203.0.113.10 192.168.1.1",
                   "route -n add -net 192.168.50.0/24 192.168.1.1", "netstat -rn -f inet"}));
  EXPECT_EQ(readFile(t.routeState()), "host 203.0.113.10\nnet 192.168.50.0/24\n");

  t.clearCalls();
  // Another server means that the old routes are deleted first, the subnet route included, and
  // both are then added again. The state file is rewritten to name only the routes now in place.
  sys.EnsureHostRoute(*IPAddr::parse("198.51.100.7"));
  EXPECT_EQ(t.calls(), (Lines{"netstat -rn -f inet", "route -n delete -host 203.0.113.10",
                              "route -n delete -net 192.168.50.0/24",
                              "route -n add -host 198.51.100.7 192.168.1.1",
                              "route -n add -net 192.168.50.0/24 192.168.1.1"}));
  EXPECT_EQ(readFile(t.routeState()), "host 198.51.100.7\nnet 192.168.50.0/24\n");

  // The same server on another network moves the route.
  t.clearCalls();
  t.routingTable("default  10.0.0.1  UGScg  en1");
  sys.EnsureHostRoute(*IPAddr::parse("198.51.100.7"));
  EXPECT_EQ(t.calls(), (Lines{"netstat -rn -f inet", "route -n delete -host 198.51.100.7",
                              "route -n delete -net 192.168.50.0/24",
                              "route -n add -host 198.51.100.7 10.0.0.1",
                              "route -n add -net 192.168.50.0/24 10.0.0.1"}));

  t.clearCalls();
  sys.RemoveHostRoute();
  // The second removal runs no command, since the first one forgot the routes and deleted the
  // state file.
  sys.RemoveHostRoute();
  EXPECT_EQ(t.calls(),
            (Lines{"route -n delete -host 198.51.100.7", "route -n delete -net 192.168.50.0/24"}));
  EXPECT_FALSE(std::filesystem::exists(t.routeState()));
}

// An add fails when a route to the host already exists, and change then rewrites that route in
// place. Success by either way counts as installed: the subnet routes follow and the state file is
// written. When both fail, neither happens.
TEST(DarwinSys, HostRouteFallsBackToChange) {
  const std::string add = "route -n add -host 203.0.113.10 192.168.1.1";
  const std::string change = "route -n change -host 203.0.113.10 192.168.1.1";
  struct Case {
    const char* name;
    std::string routeBehaviour;
    Lines calls;
    std::string log;
    bool stateFile;
  } cases[] = {
      {"add fails, change works",
       R"(case "$*" in *" add -host "*) echo 'route: writing to routing table: File exists'; exit 1;; esac)",
       {"netstat -rn -f inet", add, change, "route -n add -net 192.168.50.0/24 192.168.1.1"},
       "host route 203.0.113.10 via 192.168.1.1 en0",
       true},
      {"both fail",
       R"(case "$*" in *" -host "*) echo "route: failed: $2"; exit 1;; esac)",
       {"netstat -rn -f inet", add, change},
       "host route 203.0.113.10 failed: " + add + ": exit status 1 route: failed: add",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInTools t;
    t.routingTable(wifi);
    t.behave("route", c.routeBehaviour);
    darwinSys sys({*Prefix::parse("192.168.50.0/24")}, t.tools());
    testing::LogCapture log;
    sys.EnsureHostRoute(*IPAddr::parse("203.0.113.10"));
    EXPECT_EQ(t.calls(), c.calls);
    EXPECT_EQ(log.lines(), Lines{c.log});
    EXPECT_EQ(std::filesystem::exists(t.routeState()), c.stateFile);
  }
}

// The table has a usable default route, yet not even netstat runs: the dry setting is looked at
// before anything else.
TEST(DarwinSys, DryRunAddsNoRoute) {
  testing::StandInTools t;
  t.routingTable(wifi);
  darwinSys sys({}, t.tools());
  sys.setDry(true);
  sys.EnsureHostRoute(*IPAddr::parse("203.0.113.10"));
  EXPECT_EQ(t.calls(), Lines{});
}

// The state file lets a new process delete routes that an earlier one left behind. Each line is a
// kind and a target, replayed in file order; the empty line and the one-word line are skipped. The
// file goes away with or without root, but the DNS entries are removed only as root.
TEST(DarwinSys, CleanStaleReplaysTheStateFile) {
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "not root");
    testing::StandInTools t;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // CleanStale reads it.
    std::ofstream(t.routeState()) << "net 10.1.0.0/16\nhost 203.0.113.10\n\nsingle\n";
    auto tools = t.tools();
    tools.root = root;
    darwinSys sys({}, tools);
    sys.CleanStale();
    Lines want = {"route -n delete -net 10.1.0.0/16", "route -n delete -host 203.0.113.10"};
    if (root) want.push_back("scutil");
    EXPECT_EQ(t.calls(), want);
    EXPECT_EQ(t.inputs(), root ? Lines{removeScript()} : Lines{});
    EXPECT_FALSE(std::filesystem::exists(t.routeState()));
  }

  // Without a state file only the DNS entries go.
  testing::StandInTools t;
  darwinSys sys({}, t.tools());
  sys.CleanStale();
  EXPECT_EQ(t.calls(), Lines{"scutil"});
}

// A resolver listing whose first resolver asks server first.
std::string listingAsking(const std::string& server) {
  // The doubled backslashes reach the shell as \n, which its printf turns into line feeds.
  return "printf 'DNS configuration\\n\\nresolver #1\\n  nameserver[0] : " + server +
         "\\n  flags    : Request A records\\n'";
}

TEST(DarwinSys, SetDNSPublishesTheIPv4ServersAndClearDNSRemovesThem) {
  testing::StandInTools t;
  // scutil is used in two ways, told apart by the first argument: with --dns it prints a listing,
  // without it it reads a script from its input.
  t.behave("scutil", R"(if [ "$1" = --dns ]; then )" + listingAsking("10.8.0.1") + "; fi");
  darwinSys sys({}, t.tools());
  testing::LogCapture log;

  // Only IPv4 addresses are published, in the given order; the IPv6 address and the host name are
  // dropped without an error.
  EXPECT_TRUE(sys.SetDNS("utun4", {"10.8.0.1", "fd00::53", "1.1.1.1", "dns.example"}));
  EXPECT_EQ(t.calls(), (Lines{"scutil", "scutil --dns", "dscacheutil -flushcache",
                              "killall -HUP mDNSResponder"}));
  EXPECT_EQ(t.inputs(), Lines{"d.init\n"
                              "d.add ServerAddresses * 10.8.0.1 1.1.1.1\n"
                              "d.add SupplementalMatchDomains * \"\"\n"
                              "set State:/Network/Service/Veltrune/DNS\n"
                              "quit\n"});
  EXPECT_EQ(log.lines(), Lines{});

  t.clearCalls();
  sys.ClearDNS();
  // The second call does nothing, as the first one already took the entries away. The one script
  // removes both entries, although only the DNS one was written here.
  sys.ClearDNS();
  EXPECT_EQ(t.calls(), (Lines{"scutil", "dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
  EXPECT_EQ(t.inputs(), Lines{"remove State:/Network/Service/Veltrune/DNS\n"
                              "remove State:/Network/Service/Veltrune/IPv4\n"
                              "quit\n"});
}

TEST(DarwinSys, SetDNSWithoutIPv4ServersClears) {
  testing::StandInTools t;
  t.behave("scutil", R"(if [ "$1" = --dns ]; then )" + listingAsking("10.8.0.1") + "; fi");
  darwinSys sys({}, t.tools());
  EXPECT_TRUE(sys.SetDNS("utun4", {"fd00::53"}));
  EXPECT_EQ(t.calls(), Lines{}) << "nothing was set, so nothing to clear";

  // Servers must be set first, since clearing does something only when an entry was published. An
  // IPv6-only list then removes the old servers instead of leaving them active.
  ASSERT_TRUE(sys.SetDNS("utun4", {"10.8.0.1"}));
  t.clearCalls();
  EXPECT_TRUE(sys.SetDNS("utun4", {"fd00::53", "2001:db8::1"}));
  EXPECT_EQ(t.calls(), (Lines{"scutil", "dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
  EXPECT_EQ(t.inputs(), Lines{removeScript()});
}

// The tool's output is trimmed before it goes into the error. After a failed publish there is
// neither a look at the resolvers nor a cache flush.
TEST(DarwinSys, SetDNSReportsAFailedPublish) {
  testing::StandInTools t;
  t.behave("scutil", "echo '  No such key  '; exit 2");
  darwinSys sys({}, t.tools());
  auto r = sys.SetDNS("utun4", {"10.8.0.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "scutil: exit status 2 No such key");
  EXPECT_EQ(t.calls(), Lines{"scutil"});
  t.clearCalls();
  sys.ClearDNS();
  EXPECT_EQ(t.calls(), Lines{}) << "a failed publish leaves nothing to clear";
}

TEST(DarwinSys, WaitResolverGivesUpAfterTenLooks) {
  testing::StandInTools t;
  t.behave("scutil", "echo 'No DNS configuration available'");
  auto tools = t.tools();
  ManualClock clock;
  tools.clock = &clock;
  darwinSys sys({}, tools);
  std::string answer;
  Duration moved{};
  {
    // The helper lives only in this block: moved() has to be read while it exists, and its thread
    // has ended before the checks below.
    AutoAdvance advance(clock);
    answer = sys.waitResolver("10.8.0.1");
    moved = advance.moved();
  }
  EXPECT_EQ(answer, "");
  EXPECT_EQ(t.calls(), Lines(10, "scutil --dns"));
  // Ten looks with a 100 ms pause each make 1000 ms, so the last look is followed by a pause too.
  EXPECT_EQ(moved, 1000ms);
}

// The IPv4 entry is published only when the system does not take the servers at first.
TEST(DarwinSys, SetDNSPublishesTheIPv4EntryOnlyWhenNeeded) {
  // The loopback interface exists with 127.0.0.1 on every test machine; "utun99" does not.
  const std::string lo = testing::loopbackName();
  const std::string takesEntry = std::string(R"(if [ "$1" = --dns ]; then
  if grep -qs 'd.add Addresses' "$dir"/inputs/*; then )") +
                                 listingAsking("10.8.0.1") + "; else " +
                                 listingAsking("192.168.1.1") + "; fi; fi";
  const std::string neverTakes =
      R"(if [ "$1" = --dns ]; then )" + listingAsking("192.168.1.1") + "; fi";
  struct Case {
    const char* name;
    std::string ifname;
    std::string scutil;
    bool entryWritten;
    std::string log;
  } cases[] = {
      {"the entry helps", lo, takesEntry, true, "dns: active with the IPv4 entry"},
      {"the entry does not help", lo, neverTakes, true,
       "dns: the system still asks \"192.168.1.1\" first, not 10.8.0.1"},
      {"no such interface", "utun99", neverTakes, false,
       "dns: the system still asks \"192.168.1.1\" first, not 10.8.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInTools t;
    t.behave("scutil", c.scutil);
    auto tools = t.tools();
    ManualClock clock;
    tools.clock = &clock;
    darwinSys sys({}, tools);
    testing::LogCapture log;
    {
      AutoAdvance advance(clock);
      EXPECT_TRUE(sys.SetDNS(c.ifname, {"10.8.0.1"}));
    }
    // The expected calls are one publish and ten looks in vain, then the IPv4 entry if the
    // interface has an address to put in it. One look follows if the entry helped, else ten more,
    // even when no entry was written: 15, 24 and 23 calls in the three cases. The caches are
    // flushed and SetDNS succeeds each time, as a system that does not take the servers is only
    // logged.
    Lines want = {"scutil"};
    want.insert(want.end(), 10, "scutil --dns");
    if (c.entryWritten) want.push_back("scutil");
    want.insert(want.end(), c.log == "dns: active with the IPv4 entry" ? 1 : 10, "scutil --dns");
    want.insert(want.end(), {"dscacheutil -flushcache", "killall -HUP mDNSResponder"});
    EXPECT_EQ(t.calls(), want);
    auto inputs = t.inputs();
    // Asserted, not just expected, because inputs[1] is read below.
    ASSERT_EQ(inputs.size(), c.entryWritten ? 2u : 1u);
    if (c.entryWritten) {
      EXPECT_EQ(inputs[1],
                "d.init\n"
                "d.add Addresses * 127.0.0.1\n"
                "d.add SubnetMasks * 255.255.255.255\n"
                "d.add InterfaceName " +
                    lo +
                    "\n"
                    "set State:/Network/Service/Veltrune/IPv4\n"
                    "quit\n");
    }
    EXPECT_EQ(log.lines(), Lines{c.log});
  }
}

TEST(DarwinSys, PhysicalDNSReadsTheInterfaceBlocks) {
  testing::StandInTools t;
  t.behave("scutil", R"(cat <<'FIXTURE_END'
DNS configuration

resolver #1
  nameserver[0] : 192.168.1.1
  flags    : Request A records

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.168.1.1
  if_index : 6 (en0)
FIXTURE_END
exit 1)");
  darwinSys sys({}, t.tools());
  EXPECT_EQ(sys.physicalDNS("en0"), Lines{"192.168.1.1"});
  EXPECT_EQ(sys.physicalDNS("en1"), Lines{});
  // Each query runs scutil again; the listing is not kept between calls.
  EXPECT_EQ(t.calls(), Lines(2, "scutil --dns"));
}

// Resolve asks the physical interface's servers directly, from sockets bound to that
// interface; here the "physical" interface is the loopback one with a DNS server on it.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : dns_({{"vpn.example.test", {"192.0.2.44", "192.0.2.45"}}}) {
    t_.routingTable("default  127.0.0.1  UGScg  " + lo_);
    t_.behave("scutil",
              "printf 'resolver #1\\n  nameserver[0] : 127.0.0.1\\n"
              "  if_index : 1 (" +
                  lo_ + ")\\n'");
    tools_ = t_.tools();
    // The responder listens on a port picked by the system, so the lookup has to be told which
    // one.
    tools_.dnsPort = dns_.port();
    // Records the interface index instead of binding the socket. The mutex is shared with bound(),
    // so the hook may run on another thread than the test.
    tools_.bindSocket = [this](int fd, unsigned ifindex) {
      std::lock_guard lock(mu_);
      bound_.push_back(ifindex);
      return fd >= 0;
    };
  }
  std::vector<unsigned> bound() {
    std::lock_guard lock(mu_);
    return bound_;
  }

  const std::string lo_ = testing::loopbackName();
  testing::StandInTools t_;
  testing::DnsResponder dns_;
  DarwinTools tools_;
  std::mutex mu_;
  std::vector<unsigned> bound_;
};

std::vector<std::string> texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.text());
  return out;
}

TEST_F(ResolveTest, AsksThePhysicalServersFromBoundSockets) {
  darwinSys sys({}, tools_);
  testing::LogCapture log;
  auto r = sys.Resolve("vpn.example.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(texts(*r), (Lines{"192.0.2.44", "192.0.2.45"}));
  // Comes before the loop, which would pass without checking anything if no socket had been
  // recorded.
  ASSERT_FALSE(bound().empty());
  for (unsigned index : bound()) EXPECT_EQ(index, ::if_nametoindex(lo_.c_str()));
  EXPECT_GE(dns_.queries(), 1);
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(ResolveTest, FallsBackToTheSystemResolver) {
  // The physical path fails for "localhost" (the direct client does not ask servers for it, and
  // this server would not know it); the system resolver finds it in the hosts file. No query
  // leaves the machine either way.
  darwinSys sys({}, tools_);
  testing::LogCapture log;
  auto r = sys.Resolve("localhost");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(texts(*r), Lines{"127.0.0.1"});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, since the reason at the end of the line is the lookup client's own
  // text.
  EXPECT_TRUE(lines[0].starts_with("resolve via " + lo_ + " (127.0.0.1): lookup localhost: "))
      << lines[0];
}

// The tables have no default route, only a tunnel, and an interface that does not exist. In all
// three the physical path is left out silently, whereas a physical lookup that was tried and
// failed is logged. The query and socket counts are checked once, after all three.
TEST_F(ResolveTest, SkipsThePhysicalPathWithoutAUsableInterface) {
  for (const char* table : {"", "default  link#18  UCSg  utun3", "default 10.0.0.1 UGSc nosuch9"}) {
    SCOPED_TRACE(table);
    t_.routingTable(table);
    darwinSys sys({}, tools_);
    testing::LogCapture log;
    auto r = sys.Resolve("localhost");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(texts(*r), Lines{"127.0.0.1"});
    EXPECT_EQ(log.lines(), Lines{});
  }
  EXPECT_EQ(dns_.queries(), 0);
  EXPECT_TRUE(bound().empty());
}

// watchNetwork returns nothing, so a routing socket that cannot be opened shows only in the log.
TEST(DarwinSys, WatchReportsAMissingRoutingSocket) {
  testing::StandInTools t;
  auto tools = t.tools();
  tools.openRouteSocket = [] { return Expected<UniqueFd>(fail("socket: permission denied")); };
  darwinSys sys({}, tools);
  testing::LogCapture log;
  sys.watchNetwork([] {});
  EXPECT_EQ(log.lines(), Lines{"network watch: socket: permission denied"});
}

// The whole watch: routing messages arrive on a stand-in routing socket, the default route
// comes from the stand-in netstat.
TEST(DarwinSys, WatchCallsBackWhenTheDefaultRouteMoves) {
  testing::StandInTools t;
  t.routingTable("default  127.0.0.1  UGScg  " + testing::loopbackName());
  int fds[2];
  // Datagram sockets keep message boundaries, so one write arrives as one routing message. The
  // watch takes ownership of fds[0] through UniqueFd, which is why only fds[1] is closed at the
  // end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  auto tools = t.tools();
  ManualClock clock;
  tools.clock = &clock;
  tools.openRouteSocket = [&] { return Expected<UniqueFd>(UniqueFd(fds[0])); };
  // Carries the callback from the watch over to the test, which can then wait for it with a limit.
  BoundedQueue<int> changes(8);
  testing::LogCapture log;
  {
    darwinSys sys({}, tools);
    sys.watchNetwork([&] { changes.tryPush(1); });

    // The table must change before the message is written, because the message is what makes the
    // watch read the table again and compare.
    t.routingTable("default  link#18  UCSg  utun3");  // the physical route is gone
    const uint8_t routeDeleted[] = {92, 0, 5, 2, 0, 0, 0, 0};
    ASSERT_EQ(::write(fds[1], routeDeleted, sizeof routeDeleted), 8);
    // The watch pauses before it compares. Moving the clock before that pause has begun could
    // leave the sleeper waiting for a time that never comes.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(1500ms);
    // This wait uses the real clock, since the manual one no longer moves; 10 s is only the upper
    // limit.
    EXPECT_TRUE(waitFor(realClock(), changes, std::chrono::steady_clock::now() + 10s));
  }
  // Read after the block, when darwinSys and its watch are gone. A signature starts with gateway
  // and interface, with bars between its parts, so a lost network shows as two bare bars.
  EXPECT_EQ(log.lines(),
            Lines{"network changed: 127.0.0.1|" + testing::loopbackName() + "|127.0.0.1 -> ||"});
  ::close(fds[1]);
}

TEST(DarwinSys, SignatureOfTheCurrentNetwork) {
  testing::StandInTools t;
  t.routingTable("default  127.0.0.1  UGScg  " + testing::loopbackName());
  darwinSys sys({}, t.tools());
  EXPECT_EQ(sys.currentNetworkSignature(), "127.0.0.1|" + testing::loopbackName() + "|127.0.0.1");
  // The same object sees the new table at once, so the signature is worked out anew for each call.
  t.routingTable("");
  EXPECT_EQ(sys.currentNetworkSignature(), "||");
}

TEST(DarwinSys, DescriptionAndIdentity) {
#if defined(__x86_64__)
  testing::StandInTools t;
  darwinSys sys({}, t.tools());
  EXPECT_EQ(sys.OSDescription(), "macOS ; amd64");  // no version setting here
#endif
  testing::StandInTools tools;
  darwinSys sys2({}, tools.tools());
  std::string id = sys2.DeviceID();
  EXPECT_EQ(id.size(), 32u);
  // With the file gone, an equal answer can only come from the copy held in memory.
  std::filesystem::remove(tools.dir() / "data" / "device-id");
  EXPECT_EQ(sys2.DeviceID(), id) << "the identifier is kept for the life of the process";

  // Only the fields are read here; no real tool is run. The data directory is compared only under
  // root, as it depends on who runs the process.
  auto forProcess = DarwinTools::forProcess();
  EXPECT_EQ(forProcess.route, "/sbin/route");
  EXPECT_EQ(forProcess.routeState, "/var/run/veltrune.routes");
  if (::geteuid() == 0) {
    EXPECT_TRUE(forProcess.root);
    EXPECT_EQ(forProcess.dataDir, "/Library/Application Support/Veltrune");
  }
}

}  // namespace
}  // namespace veltrune
