// The host route and bypass bookkeeping with its state file, run once per platform against
// that platform's route commands (a recording stand-in runs them).
#include "service/net/host_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/net/darwin/route_commands_darwin.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_runner.h"
#include "tests/support/temp_dir.h"
#ifdef __linux__
#include "service/net/linux/route_commands_linux.h"
#endif

namespace veltrune {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A platform's table and how its tool spells the few commands the tests expect, for routes
// through the gateway 192.0.2.1 on eth0.
struct Platform {
  const char* name;
  std::function<std::unique_ptr<const RouteCommands>()> table;
  std::function<std::string(RouteKind, const std::string&)> add, remove;
  std::function<std::string(const std::string&)> change;

  friend void PrintTo(const Platform& p, std::ostream* os) { *os << p.name; }
};

const Platform platforms[] = {
    {"darwin", [] { return std::make_unique<DarwinRouteCommands>("/sbin/route"); },
     [](RouteKind k, const std::string& t) {
       return std::string("route -n add ") + (k == RouteKind::Host ? "-host " : "-net ") + t +
              " 192.0.2.1";
     },
     [](RouteKind k, const std::string& t) {
       return std::string("route -n delete ") + (k == RouteKind::Host ? "-host " : "-net ") + t;
     },
     [](const std::string& t) { return "route -n change -host " + t + " 192.0.2.1"; }},
#ifdef __linux__
    {"linux", [] { return std::make_unique<LinuxRouteCommands>("/sbin/ip"); },
     [](RouteKind, const std::string& t) {
       return "ip route add " + t + " via 192.0.2.1 dev eth0";
     },
     [](RouteKind, const std::string& t) { return "ip route del " + t; },
     [](const std::string& t) { return "ip route replace " + t + " via 192.0.2.1 dev eth0"; }},
#endif
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Prefix prefix(const char* s) { return *Prefix::parse(s); }
IPAddr addr(const char* s) { return *IPAddr::parse(s); }

class HostRoutesTest : public ::testing::TestWithParam<Platform> {
 protected:
  std::unique_ptr<HostRoutes> make(std::vector<Prefix> bypass = {}) {
    return std::make_unique<HostRoutes>(GetParam().table(), tools.runner(), state().string(),
                                        std::move(bypass));
  }
  fs::path state() const { return dir.path() / "veltrune.routes"; }
  std::function<DefaultRoute()> physical() {
    return [this] {
      ++routeLooks;
      return via;
    };
  }
  std::string add(RouteKind k, const std::string& t) { return GetParam().add(k, t); }
  std::string remove(RouteKind k, const std::string& t) { return GetParam().remove(k, t); }

  testing::TempDir dir;
  testing::RecordingRunner tools;
  DefaultRoute via{"192.0.2.1", "eth0"};
  int routeLooks = 0;
};

// Adding a bypass route fails when the kernel has that route already, typically the LAN's own
// connected route: it is not ours, so neither the end of the tunnel nor the clean-up after a
// crash may delete it.
TEST_P(HostRoutesTest, BypassRouteTheMachineHadIsNeverDeleted) {
  const std::string lanAdd = add(RouteKind::Net, "192.168.50.0/24");
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "at the end of the tunnel");
    tools.reset();
    tools.answer(lanAdd, "File exists", "exit status 2");
    auto routes = make({prefix("192.168.50.0/24"), prefix("198.51.100.0/24")});
    testing::LogCapture log;
    routes->Ensure(addr("203.0.113.10"), physical());
    EXPECT_THAT(tools.calls(), ElementsAre(add(RouteKind::Host, "203.0.113.10"), lanAdd,
                                           add(RouteKind::Net, "198.51.100.0/24")));
    EXPECT_EQ(readFile(state()), "host 203.0.113.10\nnet 198.51.100.0/24\n");
    EXPECT_THAT(log.lines(), ElementsAre("bypass route 192.168.50.0/24 not added: " + lanAdd +
                                             ": exit status 2 File exists",
                                         "host route 203.0.113.10 via 192.0.2.1 eth0"));

    tools.clear();
    if (crash) {
      make()->CleanStale();
    } else {
      routes->Remove();
    }
    EXPECT_THAT(tools.calls(), ElementsAre(remove(RouteKind::Host, "203.0.113.10"),
                                           remove(RouteKind::Net, "198.51.100.0/24")));
    EXPECT_FALSE(fs::exists(state()));
  }
}

// A process killed between two route commands must leave every route it added listed in the
// state file, or the next start cannot delete it (a bypass route left so would even pass for
// the machine's own from then on). So each add runs only once the file lists its route.
TEST_P(HostRoutesTest, EveryRouteIsListedBeforeItIsAdded) {
  std::vector<std::string> unlisted;
  tools.intercept([&](const std::string& line) -> std::optional<ShOutput> {
    auto at = line.find(" add ");  // route -n add -host|-net TARGET ..., ip route add TARGET ...
    if (at == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(at + 5));
    std::string target;
    while (rest >> target && target.starts_with('-')) {
    }
    if (!readFile(state()).contains(" " + target + "\n")) unlisted.push_back(line);
    return std::nullopt;
  });
  auto routes = make({prefix("192.168.50.0/24"), prefix("198.51.100.0/24")});
  routes->Ensure(addr("203.0.113.10"), physical());
  via = {"192.0.2.254", "eth0"};
  routes->Ensure(addr("203.0.113.10"), physical());  // moved: removed and added again
  EXPECT_EQ(tools.calls().size(), 9u);
  EXPECT_THAT(unlisted, IsEmpty());
  EXPECT_EQ(readFile(state()), "host 203.0.113.10\nnet 192.168.50.0/24\nnet 198.51.100.0/24\n");
}

TEST_P(HostRoutesTest, InstalledOnceMovedWithTheNetworkAndRemovedOnce) {
  auto routes = make({prefix("192.168.50.0/24")});
  routes->Ensure(addr("203.0.113.10"), physical());
  routes->Ensure(addr("203.0.113.10"), physical());  // same server, same network: nothing
  EXPECT_THAT(tools.calls(), ElementsAre(add(RouteKind::Host, "203.0.113.10"),
                                         add(RouteKind::Net, "192.168.50.0/24")));
  EXPECT_EQ(routeLooks, 2);

  // Another server: the first one's routes go before the new ones come.
  tools.clear();
  routes->Ensure(addr("198.51.100.7"), physical());
  EXPECT_THAT(tools.calls(), ElementsAre(remove(RouteKind::Host, "203.0.113.10"),
                                         remove(RouteKind::Net, "192.168.50.0/24"),
                                         add(RouteKind::Host, "198.51.100.7"),
                                         add(RouteKind::Net, "192.168.50.0/24")));
  EXPECT_EQ(readFile(state()), "host 198.51.100.7\nnet 192.168.50.0/24\n");

  // The same server on another network: moved.
  tools.clear();
  via = {"", "eth1"};
  routes->Ensure(addr("198.51.100.7"), physical());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], remove(RouteKind::Host, "198.51.100.7"));
  EXPECT_THAT(calls[2], ::testing::HasSubstr("eth1"));
  EXPECT_THAT(calls[2], ::testing::Not(::testing::HasSubstr("192.0.2.1")));

  tools.clear();
  routes->Remove();
  routes->Remove();
  EXPECT_THAT(tools.calls(), ElementsAre(remove(RouteKind::Host, "198.51.100.7"),
                                         remove(RouteKind::Net, "192.168.50.0/24")));
  EXPECT_FALSE(fs::exists(state()));
}

TEST_P(HostRoutesTest, ExistingRouteIsChangedAndAFailureLeavesNothing) {
  const std::string host = add(RouteKind::Host, "203.0.113.10");
  const std::string change = GetParam().change("203.0.113.10");
  for (bool changeWorks : {true, false}) {
    SCOPED_TRACE(changeWorks ? "change works" : "change fails too");
    tools.reset();
    tools.answer(host, "File exists", "exit status 1");
    if (!changeWorks) tools.answer(change, "Network is unreachable", "exit status 1");
    auto routes = make({prefix("192.168.50.0/24")});
    testing::LogCapture log;
    routes->Ensure(addr("203.0.113.10"), physical());
    if (changeWorks) {
      EXPECT_THAT(tools.calls(), ElementsAre(host, change, add(RouteKind::Net, "192.168.50.0/24")));
      EXPECT_THAT(log.lines(), ElementsAre("host route 203.0.113.10 via 192.0.2.1 eth0"));
      EXPECT_TRUE(fs::exists(state()));
    } else {
      EXPECT_THAT(tools.calls(), ElementsAre(host, change));
      EXPECT_THAT(log.lines(), ElementsAre("host route 203.0.113.10 failed: " + host +
                                           ": exit status 1 File exists"));
      EXPECT_FALSE(fs::exists(state()));
      tools.clear();
      routes->Remove();
      EXPECT_THAT(tools.calls(), IsEmpty());
    }
    fs::remove(state());
  }
}

TEST_P(HostRoutesTest, NothingWithoutAPhysicalRouteOrInProbeMode) {
  auto routes = make({prefix("192.168.50.0/24")});
  via = {};
  routes->Ensure(addr("203.0.113.10"), physical());
  EXPECT_EQ(routeLooks, 1);
  via = {"192.0.2.1", "eth0"};
  routes->setDry(true);
  routes->Ensure(addr("203.0.113.10"), physical());
  EXPECT_EQ(routeLooks, 1) << "probe mode does not even look at the routing table";
  EXPECT_THAT(tools.calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(state()));
}

TEST_P(HostRoutesTest, CleanStaleReplaysTheStateFile) {
  std::ofstream(state()) << "net 10.1.0.0/16\nhost 203.0.113.10\n\nsingle\nroute 1.2.3.4\n";
  make()->CleanStale();
  EXPECT_THAT(tools.calls(), ElementsAre(remove(RouteKind::Net, "10.1.0.0/16"),
                                         remove(RouteKind::Host, "203.0.113.10")));
  EXPECT_FALSE(fs::exists(state()));

  tools.clear();
  make()->CleanStale();  // no file: nothing to do
  EXPECT_THAT(tools.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Platforms, HostRoutesTest, ::testing::ValuesIn(platforms),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace veltrune
