// The installed package in the lab: dpkg installs it inside the client
// namespace, its init script starts the service there, the service connects
// through vtpd in the server namespace, and a second dpkg -i of the package (an
// upgrade) restarts the service through the package's own maintainer scripts.
// The session must survive the restart (the new service resumes it with its
// token, without a goodbye), and purging the package must log out and leave the
// client's configuration as it was. The upgrade installs the same package
// again, or the one UPGRADE_PACKAGE names (a newer version built with
// scripts/build-package VERSION), whose version the resumed service must then
// report.
//
// The self-update does the same with the service's own installer: the installed
// service finds the next package on the update host (nginx in the server
// namespace, laid out by scripts/make-update-host) and on "update-install" runs
// the real dpkg on it. The next package is this one with its service replaced
// by the second build of the service as 1.0.1 (next_package.sh), so the
// maintainer scripts are the package's own.
//
// It installs into the machine itself, so it runs only under CI (CI=true) or
// when asked (VELTRUNE_TEST_HOST_INSTALL=1), as root, where Veltrune is not
// installed. The whole test runs in a private mount namespace where a
// permissive policy-rc.d and a runlevel stand-in let invoke-rc.d start services
// as on a booted host; the dpkg database is shown inside the lab's private
// /var/lib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "service/net/sh.h"
#include "tests/e2e/lab.h"
#include "tray/service/service_client.h"

namespace veltrune::e2e {
namespace {

namespace fs = std::filesystem;
namespace Service = tray::Service;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string skipReason() {
  const char* ci = std::getenv("CI");
  const char* asked = std::getenv("VELTRUNE_TEST_HOST_INSTALL");
  if (!(ci && std::string(ci) == "true") && !(asked && std::string(asked) == "1")) {
    return "installs into the machine: runs under CI=true or "
           "VELTRUNE_TEST_HOST_INSTALL=1";
  }
  if (::geteuid() != 0) return "needs root";
  auto installed = sh("/usr/bin/dpkg-query", {"-W", "-f=${Status}", "veltrune"});
  if (installed.output.find("ok installed") != std::string::npos) {
    return "veltrune is installed on this machine; the test leaves it alone";
  }
  std::error_code ec;
  if (!fs::is_empty("/var/log/veltrune", ec) && !ec) return "/var/log/veltrune holds files";
  return "";
}

fs::path thePackage() {
  const char* dir = std::getenv("PACKAGE_DIR");
  if (!dir) return {};
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".deb") return e.path();
  }
  return {};
}

// Shows folder at target too, in this process's mount namespace.
bool bindMount(const fs::path& folder, const fs::path& target) {
  return ::mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

class PackageUpgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why = skipReason();
    if (!why.empty()) return;
    // Everything below, the lab included, sees the stand-ins; the machine does
    // not.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = "no private mount namespace";
      return;
    }
    scratch = fs::temp_directory_path() / ("veltrune-pkg-e2e-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    auto standIns = runCommand(VELTRUNE_PACKAGE_TEST_DIR "/stand_in_init_tools.sh", {scratch});
    if (!standIns.ok()) why = "stand-in init tools: " + standIns.failure + " " + standIns.output;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }

  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
    deb = thePackage();
    ASSERT_FALSE(deb.empty()) << "no package in PACKAGE_DIR";
    lab = std::make_unique<Lab>();
    if (!lab->ready()) GTEST_SKIP() << lab->whyNot();
    // The lab's /var/lib stands in for the machine's; dpkg needs the real
    // database there. The lab binds its folder without what is mounted inside
    // it, so the database is bound elsewhere and reached through a link. Its
    // view sits outside the scratch folder, so no recursive removal can reach
    // the database.
    clientLib = lab->resolvBackup().parent_path().parent_path();
    dpkgView = scratch.string() + "-dpkg";
    fs::create_directories(dpkgView);
    ASSERT_TRUE(bindMount("/var/lib/dpkg", dpkgView));
    fs::create_directories(clientLib);
    fs::create_symlink(dpkgView, clientLib / "dpkg");
    // Each lab has its own run folder, so its own socket.
    controlSocket = lab->routeState().parent_path() / "veltrune.sock";
  }

  void TearDown() override {
    if (!lab) return;
    dpkg({"--purge", "veltrune"});  // also after a failure: the machine keeps nothing
    EXPECT_FALSE(installed()) << dpkgOutput;
    if (::umount2(dpkgView.c_str(), MNT_DETACH) == 0) {
      std::error_code ec;
      fs::remove(dpkgView, ec);  // only once empty
    }
    lab.reset();
  }

  // dpkg in the client namespace; the service it starts trusts the lab's test
  // CA.
  std::string dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "SSL_CERT_FILE=" + caFile().string(),
                                     "/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = lab->clientProgram(argv);
    dpkgOutput += out;
    return out;
  }
  fs::path caFile() { return clientLib.parent_path() / "certs" / "ca.pem"; }
  bool installed() {
    return lab->clientProgram({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "veltrune"})
               .find("ok installed") != std::string::npos;
  }

  // One request on the lab's control socket, as the app sends it.
  std::optional<json> service(const json& request) {
    return Service::callAt(controlSocket, request);
  }

  // Polled as the app polls with its window open, which also holds back an
  // automatic install.
  json status() {
    auto r = service({{"cmd", "status"}, {"ui", "visible"}});
    return r && r->is_object() ? *r : json::object();  // no answer: an empty object
  }
  template <class Pred>
  json waitStatus(Pred pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    json st = status();
    while (!pred(st) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      st = status();
    }
    return st;
  }
  json waitState(const std::string& name, std::chrono::seconds limit = 30s) {
    json st = waitStatus([&](const json& s) { return s.value("state", "") == name; }, limit);
    EXPECT_EQ(st.value("state", ""), name) << st.dump() << "\n" << log() << dpkgOutput;
    return st;
  }
  std::string log() { return readFile("/var/log/veltrune/service.log"); }
  std::string installedVersion() {
    return lab->clientProgram({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "veltrune"});
  }

  inline static std::string why;
  inline static fs::path scratch;
  fs::path deb, clientLib, dpkgView, controlSocket;
  std::unique_ptr<Lab> lab;
  std::string dpkgOutput;
};

TEST_F(PackageUpgrade, TheSessionSurvivesAnUpgradeAndPurgeRestoresTheClient) {
  ASSERT_TRUE(lab->startServer({"--routes", "0.0.0.0/0"})) << lab->serverLog();
  dpkg({"-i", deb.string()});
  ASSERT_TRUE(installed()) << dpkgOutput;
  // Started by the package's postinst through the init script.
  ASSERT_EQ(waitState("idle").value("state", ""), "idle");
  ASSERT_TRUE(service({{"cmd", "connect"},
                       {"server", "vpn.test.veltrune"},
                       {"user", "alice"},
                       {"password", "secret"}}));
  std::string ipBefore = waitState("connected").value("ip", "");
  ASSERT_FALSE(ipBefore.empty());

  const char* upgrade = std::getenv("UPGRADE_PACKAGE");
  fs::path next = upgrade && *upgrade ? fs::path(upgrade) : deb;
  std::string nextVersion =
      runCommand("/usr/bin/dpkg-deb", {"-f", next.string(), "Version"}).output;
  dpkg({"-i", next.string()});
  EXPECT_THAT(log(), HasSubstr("session of alice kept for resume"));
  EXPECT_THAT(log(), HasSubstr("resume session of alice after update"));
  json after = waitState("connected");
  EXPECT_EQ(after.value("user", ""), "alice");
  EXPECT_EQ(after.value("version", ""), nextVersion);
  EXPECT_THAT(log(), HasSubstr("service " + nextVersion + " start"));
  EXPECT_THAT(lab->serverLog(), Not(HasSubstr("goodbye from the client")));
  EXPECT_TRUE(lab->clientOk({"/bin/ping", "-c", "2", "-i", "0.2", "-W", "2", "10.77.0.1"}));

  dpkg({"--purge", "veltrune"});
  EXPECT_FALSE(installed());
  EXPECT_THAT(lab->serverLog(), HasSubstr("goodbye from the client"));
  EXPECT_EQ(readFile(lab->resolvConf()), lab->originalResolvConf());
  EXPECT_FALSE(fs::exists(lab->routeState()));
  EXPECT_THAT(lab->client({"/sbin/ip", "-o", "link", "show"}), Not(HasSubstr(": vt")));
  EXPECT_FALSE(fs::exists("/var/log/veltrune"));
  EXPECT_FALSE(fs::exists(clientLib / "veltrune"));
}

TEST_F(PackageUpgrade, TheSelfUpdateInstallsTheNextPackageWithDpkgAndKeepsTheSession) {
#ifndef VELTRUNE_NEXT_SERVICE
  GTEST_SKIP() << "this build has no second build of the service as the next version";
#else
  ASSERT_TRUE(lab->startServer({"--routes", "10.99.0.0/16"})) << lab->serverLog();

  // The next package, served as "Veltrune-1.0.1.deb" with "version-linux.json".
  const fs::path nextDeb = lab->dir() / "next.deb";
  const ToolLimit slow{.limit = 120s};
  auto made = runCommand(VELTRUNE_PACKAGE_TEST_DIR "/next_package.sh",
                         {deb.string(), VELTRUNE_NEXT_SERVICE, nextDeb.string()}, {}, slow);
  ASSERT_TRUE(made.ok()) << made.failure << "\n" << made.output;
  const fs::path host = lab->dir() / "update-host";
  auto laidOut = runCommand(VELTRUNE_SOURCE_DIR "/scripts/make-update-host",
                            {(host / "www").string(), nextDeb.string()}, {}, slow);
  ASSERT_TRUE(laidOut.ok()) << laidOut.failure << "\n" << laidOut.output;
  ASSERT_TRUE(fs::exists(host / "www" / "download" / "Veltrune-1.0.1.deb")) << laidOut.output;
  Process nginx = lab->startUpdateHost(host);
  ASSERT_TRUE(lab->serverListens(8443)) << readFile(host / "error.log");

  // The service's data folder names the lab's update host.
  fs::create_directories(clientLib / "veltrune");
  std::ofstream(clientLib / "veltrune" / "update-server") << "vpn.test.veltrune:8443\n";

  dpkg({"-i", deb.string()});
  ASSERT_TRUE(installed()) << dpkgOutput;
  ASSERT_EQ(waitState("idle").value("version", ""), "1.0.0") << log();
  ASSERT_TRUE(service({{"cmd", "update-check"}}));
  auto update = [](const json& s) { return s.value("update", json::object()); };
  json st = waitStatus([&](const json& s) { return update(s).value("ready", false); }, 60s);
  ASSERT_TRUE(update(st).value("ready", false)) << st.dump() << "\n" << log();
  EXPECT_EQ(update(st).value("version", ""), "1.0.1");

  ASSERT_TRUE(service({{"cmd", "connect"},
                       {"server", "vpn.test.veltrune"},
                       {"user", "alice"},
                       {"password", "secret"}}));
  const std::string tunnelIp = waitState("connected").value("ip", "");
  ASSERT_FALSE(tunnelIp.empty());
  // From the tunnel's address, so that only the tunnel carries them.
  Process ping = lab->clientProcess(
      {"/bin/ping", "-D", "-n", "-i", "0.05", "-W", "1", "-I", tunnelIp, "10.77.0.1"}, "ping.out");
  auto pings = [&] { return pingReplyTimes(readFile(lab->dir() / "ping.out")); };
  for (int i = 0; i < 100 && pings().size() < 5; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(pings().size(), 5u) << "no ping crosses the tunnel";
  const std::size_t before = pings().size();

  auto started = service({{"cmd", "update-install"}});
  ASSERT_TRUE(started && *started == json({{"ok", true}})) << (started ? started->dump() : "");
  st = waitStatus(
      [](const json& s) {
        return s.value("version", "") == "1.0.1" && s.value("state", "") == "connected";
      },
      180s);
  const std::string updateLog = readFile("/var/log/veltrune/update.log");
  ASSERT_EQ(st.value("version", ""), "1.0.1") << st.dump() << "\n" << log() << updateLog;
  ASSERT_EQ(st.value("state", ""), "connected") << st.dump() << "\n" << log() << updateLog;
  EXPECT_EQ(st.value("user", ""), "alice");
  EXPECT_EQ(installedVersion(), "1.0.1") << updateLog;
  EXPECT_THAT(updateLog, HasSubstr("Unpacking veltrune (1.0.1) over (1.0.0)"));
  EXPECT_THAT(log(), HasSubstr("installing update 1.0.1 (connected=true relaunch=visible)"));
  EXPECT_THAT(log(), HasSubstr("service 1.0.1 start"));
  EXPECT_THAT(log(), HasSubstr("resume session of alice after update"));
  // The old service had handed its session over before dpkg stopped it: nothing
  // to keep then.
  EXPECT_THAT(log(), Not(HasSubstr("session of alice kept for resume")));
  EXPECT_THAT(lab->serverLog(), Not(HasSubstr("goodbye from the client")));
  std::vector<fs::path> logins;
  for (const auto& e : fs::directory_iterator(lab->recordDir())) logins.push_back(e.path());
  std::sort(logins.begin(), logins.end());
  ASSERT_GE(logins.size(), 2u);
  EXPECT_THAT(readFile(logins.back()), HasSubstr("Authorization: Bearer "));
  // The postinst used the relaunch note; the new service removed the installed
  // package.
  const fs::path updateDir = clientLib / "veltrune" / "update";
  EXPECT_FALSE(fs::exists(updateDir / "relaunch"));
  EXPECT_FALSE(fs::exists(updateDir / "resume.json"));
  EXPECT_FALSE(fs::exists(updateDir / "Veltrune-1.0.1.deb"));

  for (int i = 0; i < 400 && pings().size() < before + 10; ++i) std::this_thread::sleep_for(50ms);
  ping.signal(SIGINT);
  ping.wait(5s);
  auto times = pings();
  ASSERT_GE(times.size(), before + 10) << "the pings did not come back";
  const double down = longestGap(times);
  std::printf(
      "tunnel down across the update with dpkg: %.2f s (last reply "
      "before to first "
      "reply after)\n",
      down);
  RecordProperty("tunnel_down_ms", static_cast<int>(down * 1000));
  EXPECT_LT(down, 20.0);
#endif
}

}  // namespace
}  // namespace veltrune::e2e
