// LinuxSys against a recording stand-in for the system tools and files in a temporary folder:
// the exact command vectors, the host route's life cycle with its state file, crash clean-up,
// and DNS through resolv.conf and through systemd-resolved.
#include "service/net/linux/net_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests that care about its presence also ask
// fs::exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Both helpers dereference the parse result unchecked, so they are meant for valid literals only.
Prefix prefix(const char* s) { return *Prefix::parse(s); }
IPAddr addr(const char* s) { return *IPAddr::parse(s); }

// Each file path handed to LinuxSys lies in the temporary folder and commands go to the recorder,
// so a test sees what would have been run without changing the machine.
class LinuxSysTest : public ::testing::Test {
 protected:
  LinuxSysTest() {
    fs::create_directories(dir.path() / "conf" / "vt0");
    fs::create_directories(dir.path() / "data");
    writeFile(resolvConf(), original);
  }

  // Each call builds a new LinuxSys over the same folder. A second one therefore plays the next
  // start of the service: it knows nothing of the first except what that left in files.
  std::unique_ptr<LinuxSys> make(std::vector<Prefix> bypass = {}, bool root = true) {
    LinuxSys::Setup s;
    s.paths.dataDir = (dir.path() / "data").string();
    s.paths.routeState = (dir.path() / "veltrune.routes").string();
    s.paths.resolvConf = resolvConf().string();
    s.paths.resolvBackup = (dir.path() / "data" / "resolv.conf.saved").string();
    s.paths.resolvCreated = (dir.path() / "data" / "resolv.conf.created").string();
    s.paths.ip = "/sbin/ip";
    s.paths.resolvectl = "/usr/bin/resolvectl";
    // The constructor does not create this folder, so resolved counts as not running until a test
    // makes it.
    s.paths.resolvedRunDir = (dir.path() / "no-resolved").string();
    s.paths.ipv4Conf = (dir.path() / "conf").string();
    s.paths.ipv6Conf = (dir.path() / "conf").string();
    s.run = tools.runner();
    // The looks that verify the DNS setting follow each other without a pause, which keeps the
    // tests fast.
    s.dnsVerifyPause = std::chrono::milliseconds(0);
    s.root = root;
    return std::make_unique<LinuxSys>(std::move(bypass), std::move(s));
  }

  fs::path resolvConf() const { return dir.path() / "resolv.conf"; }
  fs::path routeState() const { return dir.path() / "veltrune.routes"; }
  fs::path backup() const { return dir.path() / "data" / "resolv.conf.saved"; }
  // Sets up both signs that resolved is in charge: its run folder exists, and resolv.conf names
  // the stub address 127.0.0.53. The folder alone is not enough, as the uplink file test shows.
  void resolvedRuns() {
    fs::create_directories(dir.path() / "no-resolved");
    writeFile(resolvConf(), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  }

  testing::TempDir dir;
  testing::RecordingRunner tools;
  const std::string original = "# from DHCP\nnameserver 192.0.2.53\nsearch lan\n";
};

// Pins the order of the commands: look at the addresses, add the new one, delete an old one, bring
// the link up, then add the subnet route. A prefix of 32 has no subnet and gets no route. A failed
// address ends the sequence, while a failed route is logged and Configure still succeeds.
TEST_F(LinuxSysTest, ConfigureCommands) {
  struct Case {
    const char* name;
    int prefixLen;
    const char* existing;  // what "ip -4 -o addr show" prints
    const char* failing;   // a command prefix that fails, or ""
    bool ok;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const std::string show = "ip -4 -o addr show dev vt0";
  const std::string add = "ip addr add 10.8.0.6 peer 10.8.0.1 dev vt0";
  const std::string up = "ip link set dev vt0 mtu 1400 up";
  const Case cases[] = {
      {"host prefix", 32, "", "", true, {show, add, up}, {}},
      {"subnet routed", 24, "", "", true, {show, add, up, "ip route add 10.8.0.0/24 dev vt0"}, {}},
      {"subnet route failure is only logged",
       24,
       "",
       "ip route add",
       true,
       {show, add, up, "ip route add 10.8.0.0/24 dev vt0"},
       {"ip route add 10.8.0.0/24 dev vt0: exit status 2 RTNETLINK answers: File exists"}},
      {"new address replaces the old one after it is added",
       32,
       "7: vt0    inet 10.8.0.9 peer 10.8.0.1/32 scope global vt0\\ valid_lft forever\n",
       "",
       true,
       {show, add, "ip addr del 10.8.0.9 peer 10.8.0.1/32 dev vt0", up},
       {}},
      {"address failure stops", 24, "", "ip addr add", false, {show, add}, {}},
  };
  for (const auto& c : cases) {
    tools.reset();
    tools.answer("ip -4 -o addr show", c.existing);
    tools.answer("ip route add", "");
    if (*c.failing) tools.answer(c.failing, "RTNETLINK answers: File exists", "exit status 2");
    auto sys = make();
    // Created after the LinuxSys, so that only lines logged from here on are compared.
    testing::LogCapture log;
    auto r = sys->Configure("vt0", "10.8.0.6", "10.8.0.1", c.prefixLen, 1400);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(tools.calls(), c.calls) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
  // The new address is added before the old one is deleted. With this setting at 1, the kernel
  // promotes a secondary address when its primary is deleted, where it would otherwise remove the
  // secondary too. The IPv4 and IPv6 settings share one folder here, so both files are found under
  // it.
  EXPECT_EQ(readFile(dir.path() / "conf" / "vt0" / "promote_secondaries"), "1\n");
  EXPECT_EQ(readFile(dir.path() / "conf" / "vt0" / "disable_ipv6"), "1\n");
}

TEST_F(LinuxSysTest, RoutesIntoTheInterface) {
  auto sys = make();
  ASSERT_TRUE(sys->AddRoute("vt0", prefix("0.0.0.0/1")));
  ASSERT_TRUE(sys->DelRoute("vt0", prefix("10.0.0.0/8")));
  tools.answer("ip route add", "RTNETLINK answers: File exists", "exit status 2");
  auto r = sys->AddRoute("vt0", prefix("128.0.0.0/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ip route add 128.0.0.0/1 dev vt0: exit status 2 RTNETLINK answers: File exists");
  EXPECT_THAT(tools.calls(),
              ElementsAre("ip route add 0.0.0.0/1 dev vt0", "ip route del 10.0.0.0/8 dev vt0",
                          "ip route add 128.0.0.0/1 dev vt0"));
}

// Follows one object from the first route to the last. The bypass prefixes go through the same
// physical gateway as the server's address and are added and removed along with it.
TEST_F(LinuxSysTest, HostRouteLifeCycle) {
  tools.answer("ip -4 route show default", "default via 192.0.2.1 dev eth0 proto dhcp metric 100");
  auto sys = make({prefix("192.168.50.0/24"), prefix("198.51.100.0/24")});
  testing::LogCapture log;

  sys->EnsureHostRoute(addr("203.0.113.10"));
  EXPECT_THAT(tools.calls(), ElementsAre("ip -4 route show default", "ip -d -o link show",
                                         "ip route add 203.0.113.10 via 192.0.2.1 dev eth0",
                                         "ip route add 192.168.50.0/24 via 192.0.2.1 dev eth0",
                                         "ip route add 198.51.100.0/24 via 192.0.2.1 dev eth0"));
  // One line per route, its kind and then its destination. This is what CleanStale reads after a
  // crash, so the two formats have to stay in step.
  EXPECT_EQ(readFile(routeState()),
            "host 203.0.113.10\nnet 192.168.50.0/24\nnet 198.51.100.0/24\n");
  EXPECT_EQ(fs::status(routeState()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(log.lines(), ElementsAre("host route 203.0.113.10 via 192.0.2.1 eth0"));

  tools.clear();
  // The default route and the links are still queried, because that is how a change of network
  // would be noticed.
  sys->EnsureHostRoute(addr("203.0.113.10"));  // same network: nothing to change
  EXPECT_THAT(tools.calls(), ElementsAre("ip -4 route show default", "ip -d -o link show"));

  tools.clear();
  sys->EnsureHostRoute(addr("203.0.113.20"));  // another server: the first route goes
  EXPECT_THAT(
      tools.calls(),
      ElementsAre("ip -4 route show default", "ip -d -o link show", "ip route del 203.0.113.10",
                  "ip route del 192.168.50.0/24", "ip route del 198.51.100.0/24",
                  "ip route add 203.0.113.20 via 192.0.2.1 dev eth0",
                  "ip route add 192.168.50.0/24 via 192.0.2.1 dev eth0",
                  "ip route add 198.51.100.0/24 via 192.0.2.1 dev eth0"));

  tools.clear();
  sys->RemoveHostRoute();
  sys->RemoveHostRoute();  // nothing left: no command
  EXPECT_THAT(tools.calls(),
              ElementsAre("ip route del 203.0.113.20", "ip route del 192.168.50.0/24",
                          "ip route del 198.51.100.0/24"));
  // With the routes gone the file must go too, or the next start would delete routes that are no
  // longer ours.
  EXPECT_FALSE(fs::exists(routeState()));
}

// Each case gives a default route table and possibly a failing command prefix. A route that cannot
// be added is tried again with "replace"; if that fails as well, the error of the first command is
// logged and no state is written.
TEST_F(LinuxSysTest, HostRouteFallbacksAndSkips) {
  struct Case {
    const char* name;
    const char* table;
    const char* failing;
    bool dry;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    bool stateWritten;
  };
  const std::string show = "ip -4 route show default";
  const std::string links = "ip -d -o link show";
  const Case cases[] = {
      {"existing route is replaced",
       "default via 192.0.2.1 dev eth0",
       "ip route add",
       false,
       {show, links, "ip route add 203.0.113.10 via 192.0.2.1 dev eth0",
        "ip route replace 203.0.113.10 via 192.0.2.1 dev eth0"},
       {"host route 203.0.113.10 via 192.0.2.1 eth0"},
       true},
      {"add and replace fail",
       "default via 192.0.2.1 dev eth0",
       "ip route",
       false,
       {show, links, "ip route add 203.0.113.10 via 192.0.2.1 dev eth0",
        "ip route replace 203.0.113.10 via 192.0.2.1 dev eth0"},
       {"host route 203.0.113.10 failed: ip route add 203.0.113.10 via 192.0.2.1 dev eth0: exit "
        "status 2 RTNETLINK answers: Network is unreachable"},
       false},
      {"link route goes through the interface",
       "default dev ppp0 scope link",
       "",
       false,
       {show, links, "ip route add 203.0.113.10 dev ppp0"},
       {"host route 203.0.113.10 via  ppp0"},
       true},
      {"only a tunnel's default route",
       "default dev tun0 scope link",
       "",
       false,
       {show, links},
       {},
       false},
      {"no default route", "", "", false, {show}, {}, false},
      {"dry mode changes nothing", "default via 192.0.2.1 dev eth0", "", true, {}, {}, false},
  };
  for (const auto& c : cases) {
    tools.reset();
    // The cases do not remove their routes, so the state file of the one before has to be deleted
    // for the last check to mean anything.
    fs::remove(routeState());
    auto sys = make();
    if (*c.failing)
      tools.answer(c.failing, "RTNETLINK answers: Network is unreachable", "exit status 2");
    tools.answer(show, c.table);  // the table stays readable when "ip route" commands fail
    // The detailed link listing shows that tun0 is a tunnel. Its default route must not be used,
    // or the host route would lead back into a tunnel.
    tools.answer(links,
                 "5: tun0: <POINTOPOINT,NOARP,UP> mtu 1500\\    link/none \\    tun type tun");
    // In dry mode not even the two queries are run.
    sys->setDry(c.dry);
    testing::LogCapture log;
    sys->EnsureHostRoute(addr("203.0.113.10"));
    EXPECT_EQ(tools.calls(), c.calls) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
    EXPECT_EQ(fs::exists(routeState()), c.stateWritten) << c.name;
  }
}

TEST_F(LinuxSysTest, CleanStaleReplaysTheStateFile) {
  // The object has no routes in memory, so the file alone decides what is deleted. Routes go in
  // file order whatever their kind, and the blank line and the line with a single word are
  // skipped.
  writeFile(routeState(), "net 10.1.0.0/16\nhost 203.0.113.10\n\nword\n");
  make()->CleanStale();
  EXPECT_THAT(tools.calls(), ElementsAre("ip route del 10.1.0.0/16", "ip route del 203.0.113.10"));
  EXPECT_FALSE(fs::exists(routeState()));

  tools.clear();
  make()->CleanStale();  // nothing recorded: nothing to do
  EXPECT_THAT(tools.calls(), IsEmpty());
}

TEST_F(LinuxSysTest, ResolvConfReplacedInPlaceAndRestoredExactly) {
  auto sys = make();
  // The inode number, compared below, tells a rewrite of the same file from a new file renamed
  // over it. Rewriting also keeps the owner, the mode and any mount on the file.
  struct stat before {};
  ::stat(resolvConf().c_str(), &before);
  testing::LogCapture log;

  // Of the four entries only the IPv4 addresses are written, in their given order; the IPv6
  // address and the host name are left out.
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1", "fd00::1", "1.1.1.1", "dns.example"}));
  std::string ours = readFile(resolvConf());
  EXPECT_THAT(ours, ::testing::HasSubstr("nameserver 10.8.0.1\nnameserver 1.1.1.1\n"));
  EXPECT_THAT(ours, ::testing::Not(::testing::HasSubstr("fd00")));
  struct stat during {};
  ::stat(resolvConf().c_str(), &during);
  EXPECT_EQ(before.st_ino, during.st_ino) << "the file must be rewritten, not replaced";
  EXPECT_EQ(readFile(backup()), original);
  EXPECT_THAT(log.lines(), IsEmpty());  // verified on the first look
  // While ours is in place, the physical servers come from the saved copy.
  EXPECT_THAT(sys->physicalDNS("eth0"), ElementsAre("192.0.2.53"));

  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.2"}));  // a new address brings other servers
  // The second SetDNS finds our own text in resolv.conf and must not save that over the copy of
  // the DHCP file.
  EXPECT_EQ(readFile(backup()), original);
  EXPECT_THAT(readFile(resolvConf()), ::testing::HasSubstr("nameserver 10.8.0.2\n"));

  sys->ClearDNS();
  EXPECT_EQ(readFile(resolvConf()), original);
  EXPECT_FALSE(fs::exists(backup()));
  sys->ClearDNS();
  EXPECT_EQ(readFile(resolvConf()), original);
  EXPECT_THAT(tools.calls(), IsEmpty());  // no resolved here: files only
}

TEST_F(LinuxSysTest, ResolvConfWithOnlyIPv6ServersIsLeftAlone) {
  auto sys = make();
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
  // No IPv4 address remains from this list, so there is nothing to write. The call still succeeds
  // and puts the earlier content back.
  ASSERT_TRUE(sys->SetDNS("vt0", {"fd00::1"}));  // clears the earlier servers
  EXPECT_EQ(readFile(resolvConf()), original);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(LinuxSysTest, CrashLeftoverRestoredAtNextStartAsRootOnly) {
  // The object is destroyed at the end of the statement without ClearDNS. Its destructor does not
  // restore the file, so this leaves the same files as a crash.
  make()->SetDNS("vt0", {"10.8.0.1"});  // the process "dies" with ours in place
  ASSERT_TRUE(fs::exists(backup()));

  // Without root the clean-up leaves resolv.conf as it is.
  make({}, /*root=*/false)->CleanStale();
  EXPECT_NE(readFile(resolvConf()), original);

  auto next = make();
  // Asked before the clean-up on purpose: resolv.conf still names the tunnel's server here.
  EXPECT_THAT(next->physicalDNS("eth0"), ElementsAre("192.0.2.53"));  // the saved original
  next->CleanStale();
  EXPECT_EQ(readFile(resolvConf()), original);
  EXPECT_FALSE(fs::exists(backup()));
}

// Where there was no resolv.conf (or only a link to none), the end of the tunnel, or the next
// start after a crash, leaves none again: no empty file, no file at the link's target.
TEST_F(LinuxSysTest, NoResolvConfBeforeLeavesNoneAfter) {
  const fs::path target = dir.path() / "run" / "stub-resolv.conf";
  // The four rounds combine a missing file or a dangling link with an orderly end or a crash. In a
  // crash round a new object cleans up from the files alone.
  for (bool link : {false, true}) {
    for (bool crash : {false, true}) {
      SCOPED_TRACE(std::string(link ? "a link to none" : "no file") + (crash ? ", crash" : ""));
      fs::remove(resolvConf());
      if (link) {
        fs::create_directories(target.parent_path());
        fs::create_symlink(target, resolvConf());
      }
      auto sys = make();
      ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
      EXPECT_THAT(readFile(resolvConf()), ::testing::HasSubstr("nameserver 10.8.0.1\n"));
      if (crash) {
        make()->CleanStale();
      } else {
        sys->ClearDNS();
      }
      // is_symlink looks at the link itself and exists follows it. In the link rounds the two
      // checks together mean that the link is back and points to nothing again.
      EXPECT_EQ(fs::is_symlink(resolvConf()), link);
      EXPECT_FALSE(fs::exists(resolvConf()));
      EXPECT_FALSE(fs::exists(target));
      // Neither a saved copy nor the marker for a created file may stay behind, as a later start
      // would act on it.
      EXPECT_TRUE(fs::is_empty(dir.path() / "data"));
      fs::remove(resolvConf());
    }
  }
}

// A crash can cut short the rewrite of resolv.conf (ours going in, or the original coming
// back) and leave it empty or half written; the saved original must survive that, and return.
TEST_F(LinuxSysTest, CrashWhileRewritingResolvConfLosesNothing) {
  // This comment marks resolv.conf as written by the service, and here it is all that reached the
  // disk.
  const std::string ours = "# veltrune-service: the tunnel's DNS";
  const struct {
    const char* name;
    // What the crash left in resolv.conf. "# from D" is the first 8 characters of the DHCP file.
    // None of these leftovers may be taken for a file written by another program, which would be
    // kept and the saved copy dropped.
    std::string left;
  } cases[] = {{"emptied", ""}, {"ours half written", ours}, {"original half back", "# from D"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(make()->SetDNS("vt0", {"10.8.0.1"}));
    writeFile(resolvConf(), c.left);
    // The next start may connect again before anything else: the saved copy is kept.
    auto next = make({}, /*root=*/false);
    // The new object finds the saved copy already there and must not replace it with the damaged
    // content.
    ASSERT_TRUE(next->SetDNS("vt0", {"10.8.0.2"}));
    EXPECT_EQ(readFile(backup()), original);
    writeFile(resolvConf(), c.left);  // and crash once more

    make()->CleanStale();
    EXPECT_EQ(readFile(resolvConf()), original);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

// resolved's uplink file lists the physical servers and the C library reads it directly:
// resolv.conf is then the place to change. Only its stub file hands queries to resolved.
TEST_F(LinuxSysTest, OnlyResolvedsStubFileLeavesDNSToResolved) {
  const fs::path folder = dir.path() / "systemd" / "resolve";
  fs::create_directories(folder);
  // resolved counts as running in both halves, so only the link's target differs between them.
  fs::create_directories(dir.path() / "no-resolved");  // resolved runs
  writeFile(folder / "resolv.conf", original);
  writeFile(folder / "stub-resolv.conf", "nameserver 127.0.0.53\n");
  tools.answer("resolvectl dns vt0", "Link 7 (vt0): 10.8.0.1");

  fs::remove(resolvConf());
  fs::create_symlink(folder / "resolv.conf", resolvConf());
  auto sys = make();
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
  EXPECT_THAT(tools.calls(), IsEmpty());
  // The write goes through the link into its target, and the link itself stays.
  EXPECT_THAT(readFile(folder / "resolv.conf"), ::testing::HasSubstr("nameserver 10.8.0.1\n"));
  sys->ClearDNS();
  EXPECT_EQ(readFile(folder / "resolv.conf"), original);

  fs::remove(resolvConf());
  fs::create_symlink(folder / "stub-resolv.conf", resolvConf());
  // The same object is used again, so the choice between file and resolved has to be made anew at
  // each SetDNS.
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
  EXPECT_THAT(tools.calls(), ::testing::Contains("resolvectl dns vt0 10.8.0.1"));
  EXPECT_EQ(readFile(folder / "stub-resolv.conf"), "nameserver 127.0.0.53\n");
  sys->ClearDNS();
}

TEST_F(LinuxSysTest, ResolvConfWrittenMeanwhileByAnotherProgramIsKept) {
  auto sys = make();
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
  // Stands for a DHCP client or the like that rewrites the file while the tunnel is up. Its
  // content is newer than the saved copy, so ClearDNS drops the copy, logs one line and leaves the
  // file alone.
  writeFile(resolvConf(), "nameserver 198.51.100.7\n");
  testing::LogCapture log;
  sys->ClearDNS();
  EXPECT_EQ(readFile(resolvConf()), "nameserver 198.51.100.7\n");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(LinuxSysTest, UnwritableResolvConfFailsSetDNSAndChangesNothing) {
  fs::remove(resolvConf());
  // Removing write permission would not do, since root ignores it. Opening a directory for writing
  // fails for root too.
  fs::create_directory(resolvConf());  // cannot be opened for writing, like a read-only mount
  auto sys = make();
  testing::LogCapture log;
  auto r = sys->SetDNS("vt0", {"10.8.0.1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr(resolvConf().string()));
  // A saved copy left by the failed call would make a later clean-up restore a file that was never
  // changed.
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_THAT(log.lines(), IsEmpty());
  sys->ClearDNS();
  EXPECT_TRUE(fs::is_directory(resolvConf()));
}

TEST_F(LinuxSysTest, ResolvedGetsPerLinkServers) {
  resolvedRuns();
  tools.answer("resolvectl dns",
               "Global: 9.9.9.9\nLink 2 (eth0): 192.0.2.53 10.8.0.1\nLink 7 (vt0): 10.8.0.1");
  tools.answer("resolvectl dns vt0", "Link 7 (vt0): 10.8.0.1 1.1.1.1");
  auto sys = make();
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1", "1.1.1.1"}));
  // The servers are set first, then the domain "~." sends all names to this link. The setting is
  // read back before the caches are flushed, so that answers from the earlier servers are not
  // served on.
  EXPECT_THAT(tools.calls(),
              ElementsAre("resolvectl dns vt0 10.8.0.1 1.1.1.1", "resolvectl domain vt0 ~.",
                          "resolvectl default-route vt0 true", "resolvectl dns vt0",
                          "resolvectl flush-caches"));
  EXPECT_EQ(readFile(resolvConf()), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  EXPECT_FALSE(fs::exists(backup()));
  // The physical link's servers and the global ones, never the tunnel's.
  EXPECT_THAT(sys->physicalDNS("eth0"), ElementsAre("192.0.2.53", "9.9.9.9"));

  tools.clear();
  sys->ClearDNS();
  sys->ClearDNS();
  // The second ClearDNS adds no commands, because the first one already reverted the link.
  EXPECT_THAT(tools.calls(), ElementsAre("resolvectl revert vt0", "resolvectl flush-caches"));
}

TEST_F(LinuxSysTest, ResolvedRefusingTheServersFailsSetDNS) {
  resolvedRuns();
  // The prefix also matches the command that sets the servers, so SetDNS fails at its first step
  // and the later ClearDNS has nothing to revert.
  tools.answer("resolvectl dns vt0", "Failed to set DNS configuration: Link vt0 not known",
               "exit status 1");
  auto sys = make();
  auto r = sys->SetDNS("vt0", {"10.8.0.1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              ::testing::StartsWith("resolvectl dns vt0 10.8.0.1: exit status 1"));
  tools.clear();
  sys->ClearDNS();  // nothing was set
  EXPECT_THAT(tools.calls(), IsEmpty());
}

// The counts bracket the number of looks without fixing it. After 4 wrong answers the fifth look
// is right and one apply is enough; after 12 the servers have been applied a second time. If the
// answer never comes right, that is logged and SetDNS still succeeds.
TEST_F(LinuxSysTest, VerificationReassertsOnceThenReports) {
  struct Case {
    const char* name;
    int wrongAnswers;  // how many looks see another server first
    std::vector<std::string> log;
    int applyRuns;
  };
  const Case cases[] = {
      {"right at once", 0, {}, 1},
      {"right after a few looks", 4, {}, 1},
      {"right only after putting ours back", 12, {"dns: active with the IPv4 entry"}, 2},
      {"never right", 100, {"dns: the system still asks \"192.0.2.99\" first, not 10.8.0.1"}, 2},
  };
  resolvedRuns();
  for (const auto& c : cases) {
    int looks = 0;
    tools.clear();
    tools.intercept([&](const std::string& line) -> std::optional<ShOutput> {
      // The exact comparison counts only the read-back. The command that sets the servers starts
      // with the same words but goes on with an address.
      if (line != "resolvectl dns vt0") return std::nullopt;
      return ShOutput{
          ++looks > c.wrongAnswers ? "Link 7 (vt0): 10.8.0.1" : "Link 7 (vt0): 192.0.2.99", {}};
    });
    auto sys = make();
    testing::LogCapture log;
    ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"})) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
    auto calls = tools.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolvectl dns vt0 10.8.0.1"), c.applyRuns)
        << c.name;
  }
}

TEST_F(LinuxSysTest, PhysicalDNSNeverGivesTheTunnelsOrLoopbackServers) {
  writeFile(resolvConf(), "nameserver 127.0.0.1\nnameserver 192.0.2.53\nnameserver 10.8.0.1\n");
  auto sys = make();
  EXPECT_THAT(sys->physicalDNS("eth0"), ElementsAre("192.0.2.53", "10.8.0.1"));
  ASSERT_TRUE(sys->SetDNS("vt0", {"10.8.0.1"}));
  EXPECT_THAT(sys->physicalDNS("eth0"), ElementsAre("192.0.2.53"));
}

TEST_F(LinuxSysTest, DeviceIDIsKeptInTheDataDir) {
  std::string id = make()->DeviceID();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(readFile(dir.path() / "data" / "device-id"), id + "\n");
  // A second object stands for a restart: it must read the stored identifier back and not make a
  // new one.
  EXPECT_EQ(make()->DeviceID(), id);
}

}  // namespace
}  // namespace veltrune
