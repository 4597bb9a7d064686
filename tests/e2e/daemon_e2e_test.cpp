// The background service end to end: vtpd in the lab's server namespace, the service
// (--daemon --dev) in its client namespace, driven through the app's own service client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/lab.h"
#include "tests/support/eventually.h"
#include "tray/service/service_client.h"
#include "tray/service/ui_status.h"

namespace veltrune::e2e {
namespace {

namespace fs = std::filesystem;
namespace Service = tray::Service;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using tray::UiStatus;
using veltrune::testing::eventually;

const std::string ip = "/sbin/ip";

// The app reads VELTRUNE_SOCKET once per process, so every test's service uses the same folder.
const fs::path& devDir() {
  // The initializer runs once, on the first call. SetUp makes that call, so the variable is set
  // before a test first talks to the service. The process id keeps parallel test runs apart.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("veltrune-e2e-daemon-" + std::to_string(::getpid()));
    ::setenv("VELTRUNE_SOCKET", (d / "veltrune.sock").c_str(), 1);
    return d;
  }();
  return dir;
}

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

// The resident memory of a process in KiB, from /proc (0 when it is gone).
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The offset 6 skips "VmRSS:"; strtol then passes over the padding and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.ready()) GTEST_SKIP() << lab.whyNot();
    fs::remove_all(devDir());
    fs::create_directories(devDir());
  }
  void TearDown() override {
    // Assigning an empty Process kills and reaps a service that is still running, so it cannot
    // write into the folder while that is being removed.
    daemon = Process();
    std::error_code ec;
    fs::remove_all(devDir(), ec);
  }

  // An argument replaces the default list as a whole, so a caller with other options must repeat
  // --routes if it still wants the full route.
  void startServer(std::vector<std::string> extra = {"--routes", "0.0.0.0/0"}) {
    ASSERT_TRUE(lab.startServer(extra)) << lab.serverLog();
  }

  // Starts the service and waits until it answers.
  void startDaemon() {
    daemon = lab.startDaemon(devDir());
    if (eventually([] { return Service::call({{"cmd", "status"}}).has_value(); }, 10s, 25ms)) {
      return;
    }
    FAIL() << "the service did not answer\n" << log();
  }

  json status() {
    auto r = Service::call({{"cmd", "status"}, {"ui", "hidden"}});
    return r ? *r : json();
  }

  // Polls the status until its state is name; returns the last reply.
  json waitState(const std::string& name, std::chrono::seconds limit = 20s) {
    // The lambda overwrites this on each poll, so after a timeout the failure text and the return
    // value both show the last reply.
    json st;
    eventually(
        [&] {
          st = status();
          return st.value("state", "") == name;
        },
        limit, 50ms);
    EXPECT_EQ(st.value("state", ""), name) << st.dump() << "\n" << log();
    return st;
  }

  // Two things can go wrong: the call itself, or a reply that reports failure. For connect,
  // success only means the request was taken; the outcome is read later with waitState.
  bool succeeded(const json& request) {
    auto r = Service::call(request);
    return r && Service::succeeded(*r);
  }
  bool connect(const std::string& password = "secret") {
    return succeeded({{"cmd", "connect"},
                      {"server", "vpn.test.veltrune"},
                      {"user", "alice"},
                      {"password", password}});
  }

  std::string log() { return readFile(devDir() / "service.log"); }
  // The whole log is searched on each poll, so text written before this call counts too.
  bool waitLog(const std::string& text, std::chrono::seconds limit = 20s) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit, 50ms);
  }

  void stopDaemon(int sig = SIGTERM) {
    daemon.signal(sig);
    auto st = daemon.wait(20s);
    ASSERT_TRUE(st) << "the service did not end\n" << log();
    // Process::wait reports death by a signal as 128 plus its number, so a service that SIGTERM
    // (15) simply killed would give 143 and fail here.
    EXPECT_EQ(*st, 0) << log();
  }

  // Nothing of ours is left in the client's configuration.
  void expectCleanClient() {
    EXPECT_EQ(readFile(lab.resolvConf()), lab.originalResolvConf());
    EXPECT_FALSE(fs::exists(lab.resolvBackup()));
    EXPECT_FALSE(fs::exists(lab.routeState()));
    std::string routes = lab.client({ip, "-4", "route", "show"});
    EXPECT_EQ(firstWords(routes), (std::set<std::string>{"default", "192.0.2.0/24"})) << routes;
    // The lab's own veth end also starts with "vt" when created, but it is renamed to cli0, so a
    // match here is not the lab's.
    EXPECT_THAT(lab.client({ip, "-o", "link", "show"}), Not(HasSubstr(": vt")));
  }

  std::string lastRequest() {
    std::string last;
    for (const auto& e : fs::directory_iterator(lab.recordDir())) {
      // The greatest path in text order is taken as the latest request; an empty folder gives an
      // empty string.
      last = std::max(last, e.path().string());
    }
    return last.empty() ? std::string() : readFile(last);
  }

  // Declared before the process so that it is destroyed after it: the namespaces and files outlive
  // the service that uses them.
  Lab lab;
  Process daemon;
};

TEST_F(DaemonEndToEnd, ConnectCarriesTrafficAndDisconnectRestoresEverything) {
  // The first upgrade is refused with a retry, so "connecting" lasts a second.
  startServer({"--routes", "0.0.0.0/0", "--refuse", "503", "--refuse-count", "1"});
  startDaemon();
  long idleKiB = residentKiB(daemon.pid());
  ASSERT_TRUE(connect());
  EXPECT_EQ(status().value("state", ""), "connecting");

  json st = waitState("connected");
  UiStatus first(st);
  EXPECT_EQ(first.state, 2);
  EXPECT_EQ(first.ip, "10.77.0.2");
  EXPECT_EQ(first.mode, "full");
  EXPECT_EQ(first.server, "vpn.test.veltrune");
  EXPECT_EQ(first.user, "alice");
  EXPECT_GT(first.since, 1'700'000'000);
  EXPECT_EQ(first.updLatest, "");

  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}));
  // The ping between the two snapshots must raise both counters, while an unchanged start time
  // shows that the same connection carried it.
  UiStatus later(status());
  EXPECT_GT(later.rx, first.rx);
  EXPECT_GT(later.tx, first.tx);
  EXPECT_EQ(later.since, first.since);
  // For the record (the goals are checked by the benchmark, not here).
  RecordProperty("resident_idle_kib", std::to_string(idleKiB));
  RecordProperty("resident_connected_kib", std::to_string(residentKiB(daemon.pid())));

  ASSERT_TRUE(succeeded({{"cmd", "disconnect"}}));
  // The reply to disconnect comes before the work is known to be done, so the clean-up is checked
  // only once the state is idle.
  EXPECT_EQ(UiStatus(waitState("idle")).state, 0);
  EXPECT_THAT(lab.serverLog(), HasSubstr("goodbye from the client"));
  expectCleanClient();
  stopDaemon();
  EXPECT_FALSE(fs::exists(devDir() / "veltrune.sock"));
}

TEST_F(DaemonEndToEnd, AWrongPasswordEndsInErrorWithTheServersMessage) {
  startServer();
  startDaemon();
  // The request itself is accepted; the refusal by the server shows up afterwards as the error
  // state.
  ASSERT_TRUE(connect("wrong"));
  UiStatus st(waitState("error"));
  EXPECT_EQ(st.state, 5);
  EXPECT_EQ(st.message, "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง");
  expectCleanClient();
  stopDaemon(SIGINT);
}

TEST_F(DaemonEndToEnd, AKeptSessionResumesWithItsTokenAfterARestart) {
  startServer();
  startDaemon();
  ASSERT_TRUE(connect());
  waitState("connected");

  // Creates an empty marker file that turns the next stop into a pause. SetUp makes only the
  // parent folder, so the update folder has to exist by now.
  std::ofstream(devDir() / "update" / "keep-session");
  stopDaemon();
  EXPECT_TRUE(waitLog("session of alice kept for resume")) << log();
  fs::path resume = devDir() / "update" / "resume.json";
  ASSERT_TRUE(fs::exists(resume));
  // The comparison is exact, so a single group or other bit fails it; the file holds the session
  // token.
  EXPECT_EQ(fs::status(resume).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  json kept = json::parse(readFile(resume));
  EXPECT_EQ(kept["server"], "vpn.test.veltrune");
  EXPECT_EQ(kept["user"], "alice");
  EXPECT_FALSE(kept["token"].get<std::string>().empty());
  // The server must not have been told goodbye, or the token would have no session to resume. This
  // also gives the later goodbye check its meaning, as the log is read whole both times.
  EXPECT_THAT(lab.serverLog(), Not(HasSubstr("goodbye from the client")));
  EXPECT_FALSE(fs::exists(devDir() / "update" / "keep-session"));

  startDaemon();
  // No connect request is sent after the restart; the service has to take up the session from the
  // saved file by itself.
  EXPECT_TRUE(waitLog("resume session of alice after update")) << log();
  UiStatus st(waitState("connected"));
  EXPECT_EQ(st.user, "alice");
  EXPECT_FALSE(fs::exists(resume));
  EXPECT_THAT(lastRequest(), HasSubstr("Authorization: Bearer "));
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "1", "-W", "2", "10.77.0.1"}));

  // Without the marker the stop says goodbye and puts everything back.
  stopDaemon();
  EXPECT_THAT(lab.serverLog(), HasSubstr("goodbye from the client"));
  EXPECT_FALSE(fs::exists(resume));
  EXPECT_FALSE(fs::exists(devDir() / "veltrune.sock"));
  expectCleanClient();
}

TEST_F(DaemonEndToEnd, WhatAKilledServiceLeftIsRemovedAtTheNextStart) {
  startServer();
  startDaemon();
  ASSERT_TRUE(connect());
  waitState("connected");
  // SIGKILL cannot be caught, so the service gets no chance to restore anything.
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(5s));
  // The interface went with the process; the host route and DNS stayed.
  EXPECT_TRUE(fs::exists(lab.routeState()));
  EXPECT_NE(readFile(lab.resolvConf()), lab.originalResolvConf());

  startDaemon();
  // No wait is needed in between: startDaemon returns once the service answers, and the leftovers
  // have to be gone by then.
  expectCleanClient();
  stopDaemon();
}

}  // namespace
}  // namespace veltrune::e2e
