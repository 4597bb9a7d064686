// The install with a stand-in installer: a live session against the reference server is kept
// while the installer runs and resumed in place when the install fails, whichever way it fails;
// the refusals of startInstall; and the "relaunch" note by the age of the app's last report.
#include "service/update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service/daemon/resume_file.h"
#include "service/update/sha256_file.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/fake_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::LogCapture;

const std::string version = "99.1.0";
const std::string sessionToken = "tok-install-0123456789";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advance(24h);  // a zero uiSeen must read as "never", not as "just now"
    fs::create_directories(updateDir());
    package = updateDir() / ("Veltrune-" + version + ".deb");
    std::ofstream(package) << "package " << version;
    installer = dir.path() / "installer";
    d.installer.command = [this](const std::string& pkg, const std::string& v, const std::string&) {
      return std::vector<std::string>{installer.string(), pkg, v};
    };
    std::lock_guard lock(d.mu);
    d.upd.Ready = true;
    d.upd.Version = version;
    d.upd.file = package.string();
    d.upd.sha = sha256File(package.string());
  }

  void TearDown() override {
    if (server) tunnel.Stop(8s);
  }

  fs::path updateDir() const { return dir.path() / "update"; }

  // The stand-in installer: records its arguments and what it finds in the update folder (the
  // kept session and the relaunch note) in update.log, then runs body.
  void writeInstaller(const std::string& body) {
    std::ofstream(installer) << "#!/bin/sh\n"
                             << "echo \"args: $*\"\n"
                             << "echo \"relaunch: $(cat '" << (updateDir() / "relaunch").string()
                             << "' 2>/dev/null)\"\n"
                             << "test -f '" << (updateDir() / "resume.json").string()
                             << "' && echo 'resume.json kept'\n"
                             << body << "\n";
    fs::permissions(installer, fs::perms::owner_all);
  }

  void connect() {
    auto certs = testing::TestCerts::get();
    ASSERT_TRUE(certs) << certs.error().text();
    certs->trustTestCA();
    auto srv = testing::VtpdProcess::start({.args = {"--session-token", sessionToken}});
    ASSERT_TRUE(srv) << srv.error().text();
    server = std::move(*srv);
    uint16_t port = server->port();
    tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
      return std::vector<IPAddr>{IPAddr::v4(0x7f000001)};
    };
    tunnel.dialTCP = [port](const IPAddr& a) -> Expected<std::shared_ptr<NetConn>> {
      return NetConn::dial(a, port, 2s);
    };
    ASSERT_TRUE(tunnel.Start("vpn.test.veltrune", "alice", "secret"));
    ASSERT_TRUE(eventually([&] { return tunnel.Status().State == "connected"; }))
        << tunnel.Status().Message;
  }

  void reportWindow(Duration ago, bool visible) {
    std::lock_guard lock(d.mu);
    d.uiSeen = clock.now() - ago;
    d.uiVisible = visible;
  }

  // Starts the install, lets its 2 s pass, and waits until it has given up.
  void installAndWaitForFailure() {
    ASSERT_TRUE(startInstall(d));
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(2s);
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lock(d.mu);
          return !d.upd.Installing;
        },
        20s));
  }

  std::string error() {
    std::lock_guard lock(d.mu);
    return d.upd.Error;
  }

  testing::TempDir dir;
  ManualClock clock;
  testing::FakeSystem sys;
  Tunnel tunnel{sys};
  Daemon d{tunnel, updateDir().string(),
           DaemonPaths{.socket = "",
                       .dataDir = dir.path().string(),
                       .logFile = (dir.path() / "log" / "service.log").string()},
           clock};
  fs::path package;
  fs::path installer;
  std::unique_ptr<testing::VtpdProcess> server;
};

TEST_F(InstallTest, FailuresResumeTheSessionInPlace) {
  struct Case {
    std::string name;
    std::string installer;  // the stand-in's body; "" for no installer at all
    bool alterPackage;
    std::string error;
    bool started;
  };
  const Case cases[] = {
      {"installer fails", "exit 3", false, "ตัวติดตั้งทำงานไม่สำเร็จ: exit status 3", true},
      {"installer ends but nothing replaced the service", "exit 0", false,
       "ตัวติดตั้งจบแล้วแต่ service ยังเป็นรุ่นเดิม", true},
      {"installer missing", "", false, "เริ่มติดตั้งไม่สำเร็จ: No such file or directory", false},
      {"package changed on disk", "exit 0", true, "ไฟล์อัปเดตไม่ถูกต้อง", false},
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  fs::create_directories(dir.path() / "log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(installer);
    if (!c.installer.empty()) writeInstaller(c.installer);
    if (c.alterPackage) std::ofstream(package, std::ios::app) << "!";
    fs::remove(dir.path() / "log" / "update.log");
    reportWindow(5s, true);
    const auto before = server->command("status");
    const int sessions = before.value("sessions", 0);
    const int oldSession = before.value("newest", 0);
    LogCapture log;

    installAndWaitForFailure();

    EXPECT_EQ(error(), "install: " + c.error);
    EXPECT_TRUE(log.has("installing update " + version + " (connected=true relaunch=visible)"));
    EXPECT_TRUE(log.has("update failed: " + c.error));
    const std::string updateLog = readFile(dir.path() / "log" / "update.log");
    if (c.started) {
      // The installer ran on the package while the session and the note were in place.
      EXPECT_THAT(updateLog, HasSubstr("args: " + package.string() + " " + version + "\n"));
      EXPECT_THAT(updateLog, HasSubstr("relaunch: visible\n"));
      EXPECT_THAT(updateLog, HasSubstr("resume.json kept\n"));
      EXPECT_EQ(log.count("update " + version + " started"), 0);  // the line carries the pid
    } else {
      EXPECT_EQ(updateLog, "");
    }
    // Both files are gone again, and the session is back with its token alone.
    EXPECT_FALSE(fs::exists(updateDir() / "relaunch"));
    EXPECT_FALSE(fs::exists(updateDir() / "resume.json"));
    ASSERT_TRUE(eventually([&] { return tunnel.Status().State == "connected"; }, 20s))
        << tunnel.Status().Message;
    auto next = server->command("wait-session count=" + std::to_string(sessions + 1));
    EXPECT_EQ(next.value("ok", false), true) << next.dump();
    std::string request = server->request(server->requestCount()).value_or("");
    EXPECT_THAT(request, HasSubstr("Authorization: Bearer " + sessionToken));
    auto old = server->command("stats id=" + std::to_string(oldSession));
    EXPECT_EQ(old["frames"]["bye"], 0) << "the kept session said goodbye: " << old.dump();
    if (c.alterPackage) {  // put the package back for the next case
      std::ofstream(package, std::ios::trunc) << "package " << version;
    }
  }
}

TEST_F(InstallTest, InstallerOverTheTimeLimitIsLeftRunning) {
  fs::create_directories(dir.path() / "log");
  writeInstaller("exec sleep 60");
  LogCapture log;
  ASSERT_TRUE(startInstall(d));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  // The wait for the installer is on the clock too.
  std::smatch pid;
  const std::regex started("update " + std::regex_replace(version, std::regex("\\."), "\\.") +
                           R"( started \(pid (\d+)\))");
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      if (std::regex_match(line, pid, started)) return true;
    }
    return false;
  }));
  const pid_t installerPid = std::stoi(pid[1].str());
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(299s);
  EXPECT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(error(), "");
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return error() == "install: ตัวติดตั้งใช้เวลานานเกินไป"; }));
  EXPECT_EQ(::kill(installerPid, 0), 0) << "the installer was stopped";
  EXPECT_TRUE(log.has("installing update " + version + " (connected=false relaunch=)"));
  EXPECT_FALSE(fs::exists(updateDir() / "resume.json"));  // nothing was connected
  ::kill(installerPid, SIGKILL);
}

// The service blocks its stop signals, and the installer must outlive it: the installer leads
// a session of its own with no signal blocked.
TEST_F(InstallTest, InstallerLeadsASessionOfItsOwnWithNoSignalBlocked) {
  fs::create_directories(dir.path() / "log");
  writeInstaller(
      "echo \"pid $$ session $(cut -d' ' -f6 /proc/$$/stat)\"\n"
      // Builtins only: while the shell waits for a child, it blocks signals itself.
      "while read -r key mask; do [ \"$key\" = SigBlk: ] && echo \"SigBlk: $mask\"; done "
      "</proc/$$/status\n"
      "exit 1");
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  auto started = startInstall(d);  // the install thread inherits this thread's mask
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return error() != ""; }));
  EXPECT_EQ(error(), "install: ตัวติดตั้งทำงานไม่สำเร็จ: exit status 1");
  const std::string updateLog = readFile(dir.path() / "log" / "update.log");
  std::smatch ids;
  ASSERT_TRUE(std::regex_search(updateLog, ids, std::regex(R"(pid (\d+) session (\d+))")))
      << updateLog;
  EXPECT_EQ(ids[1].str(), ids[2].str()) << "not a session leader";
  EXPECT_THAT(updateLog, HasSubstr("SigBlk: 0000000000000000\n"));
}

TEST_F(InstallTest, RefusalsAndConcurrentRequestsStartOneInstall) {
  {
    std::lock_guard lock(d.mu);
    d.upd.Ready = false;
  }
  auto notReady = startInstall(d);
  ASSERT_FALSE(notReady);
  EXPECT_EQ(notReady.error().text(), "ยังไม่มีรุ่นใหม่ให้ติดตั้ง");
  {
    std::lock_guard lock(d.mu);
    d.upd.Ready = true;
    EXPECT_EQ(d.attempted, "");
  }

  fs::create_directories(dir.path() / "log");
  writeInstaller("exit 1");
  LogCapture log;
  std::atomic<int> started{0};
  std::atomic<int> refusedAsBusy{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto r = startInstall(d);
      if (r) ++started;
      if (!r && r.error().text() == "กำลังติดตั้งรุ่นใหม่อยู่แล้ว") ++refusedAsBusy;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refusedAsBusy, 7);
  {
    std::lock_guard lock(d.mu);
    EXPECT_TRUE(d.upd.Installing);
    EXPECT_EQ(d.attempted, version);
  }
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(d.mu);
    return !d.upd.Installing;
  }));
  EXPECT_EQ(log.count("installing update " + version + " (connected=false relaunch=)"), 1);
}

TEST_F(InstallTest, RelaunchNoteFollowsTheAppsLastReport) {
  fs::create_directories(dir.path() / "log");
  writeInstaller("exit 1");
  struct Case {
    std::optional<Duration> ago;  // nullopt: the app never reported
    bool visible;
    std::string note;  // what the installer found; "" for no file
  };
  const Case cases[] = {
      {5s, true, "visible"}, {5s, false, "hidden"}, {25s, true, ""}, {std::nullopt, true, ""}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(d.mu);
      d.uiSeen = c.ago ? clock.now() - *c.ago : TimePoint{};
      d.uiVisible = c.visible;
    }
    fs::remove(dir.path() / "log" / "update.log");
    std::ofstream(updateDir() / "relaunch") << "stale\n";  // from an earlier attempt
    LogCapture log;
    installAndWaitForFailure();
    EXPECT_THAT(readFile(dir.path() / "log" / "update.log"),
                HasSubstr("relaunch: " + c.note + "\n"));
    EXPECT_TRUE(
        log.has("installing update " + version + " (connected=false relaunch=" + c.note + ")"));
    EXPECT_FALSE(fs::exists(updateDir() / "relaunch"));
  }
}

}  // namespace
}  // namespace veltrune
