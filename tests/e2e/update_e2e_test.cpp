// The whole self-update as root in the namespace lab: the service (this build, 1.0.0) is
// connected through vtpd with ping crossing the tunnel; the update host (nginx in the server
// namespace) offers 1.0.1; "update-install" runs the package installer, here a stand-in for
// dpkg that does what a package's scripts do (stop the old service, start the new one, a
// second build of the same sources as 1.0.1); the new service resumes the session with its
// token alone and the pings come back. The time the tunnel was down is printed.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/update/sha256_file.h"
#include "tests/e2e/lab.h"

namespace veltrune::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One request on the control socket; null when the service did not answer.
json call(const fs::path& socket, const json& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string line = request.dump() + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      ssize_t n;
      while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  auto j = json::parse(reply, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Polls the status until pred holds (real time, bounded); returns the last status.
template <class Pred>
json waitStatus(const fs::path& socket, Pred pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  json st;
  for (;;) {
    // Polled as the app polls with its window open, which also holds back an automatic install.
    st = call(socket, {{"cmd", "status"}, {"ui", "visible"}});
    if (st.is_object() && pred(st)) return st;
    if (std::chrono::steady_clock::now() >= end) return st;
    std::this_thread::sleep_for(100ms);
  }
}

// The new service is started by the stand-in installer, not by the test: this ends it (with
// its tunnel, before the lab's namespaces go) also when the test fails half-way.
struct NewServiceGuard {
  fs::path pidFile;
  ~NewServiceGuard() {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 150 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      if (text.find(") Z ") != std::string::npos) break;  // ended, not yet reaped by init
    }
  }
};

TEST(UpdateEndToEnd, SessionSurvivesTheUpdate) {
  Lab lab;
  if (!lab.ready()) GTEST_SKIP() << lab.whyNot();
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/nginx is not installed";
  const fs::path next = VELTRUNE_NEXT_SERVICE;
  ASSERT_TRUE(fs::exists(next)) << "the 1.0.1 build is missing: " << next;

  ASSERT_TRUE(lab.startServer({"--routes", "10.99.0.0/16"})) << lab.serverLog();

  // The update host, with the stand-in package.
  const fs::path host = lab.dir() / "update-host";
  Process nginx = lab.startUpdateHost(host);
  const std::string package = "stand-in package 1.0.1\n";
  std::ofstream(host / "www" / "download" / "Veltrune-1.0.1.deb") << package;
  ASSERT_TRUE(lab.serverListens(8443)) << readFile(host / "error.log");

  // The service's folder, its update host, and the stand-in for dpkg.
  const fs::path dev = lab.dir() / "service";
  fs::create_directories(dev);
  std::ofstream(dev / "update-server") << "vpn.test.veltrune:8443\n";
  const fs::path standIn = lab.dir() / "dpkg-stand-in";
  std::ofstream(standIn) << "#!/bin/sh\n"
                            "# dpkg -i PACKAGE, as the package's scripts would: stop the running\n"
                            "# service (this program's parent), then start the new one.\n"
                            "echo \"dpkg $*\"\n"
                            "old=$PPID\n"
                            "kill -TERM $old\n"
                            "while kill -0 $old 2>/dev/null; do sleep 0.02; done\n"
                         << next.string() << " --daemon --dev " << dev.string() << " >"
                         << (lab.dir() / "service-2.out").string() << " 2>&1 &\n"
                         << "echo $! >" << (dev / "new-service.pid").string() << "\n";
  fs::permissions(standIn, fs::perms::owner_all);
  lab.bindInClient(standIn, "/usr/bin/dpkg");
  NewServiceGuard newService{dev / "new-service.pid"};

  const fs::path sock = dev / "veltrune.sock";
  Process old = lab.startDaemon(dev);
  json st = waitStatus(
      sock, [](const json&) { return true; }, 20s);
  ASSERT_TRUE(st.is_object()) << "the service does not answer\n"
                              << readFile(lab.dir() / "daemon-1.out")
                              << readFile(dev / "service.log");
  ASSERT_EQ(st.value("version", ""), "1.0.0") << st.dump() << readFile(dev / "service.log");

  // The package is found and made ready before connecting: the update host's name only means
  // the server outside the tunnel.
  std::ofstream(host / "www" / "download" / "version-linux.json") << json{
      {"version", "1.0.1"},
      {"file", "Veltrune-1.0.1.deb"},
      {"sha256", sha256File((host / "www" / "download" / "Veltrune-1.0.1.deb").string())},
      {"notes", "ทดสอบ"}}.dump();
  ASSERT_EQ(call(sock, {{"cmd", "update-check"}}).value("ok", false), true);
  st = waitStatus(
      sock, [](const json& s) { return s["update"].value("ready", false); }, 30s);
  ASSERT_TRUE(st["update"].value("ready", false)) << st.dump() << readFile(dev / "service.log");
  EXPECT_EQ(st["update"].value("version", ""), "1.0.1");

  json connected = call(sock, {{"cmd", "connect"},
                               {"server", "vpn.test.veltrune"},
                               {"user", "alice"},
                               {"password", "secret"}});
  ASSERT_EQ(connected, (json{{"ok", true}}));
  st = waitStatus(
      sock, [](const json& s) { return s.value("state", "") == "connected"; }, 20s);
  ASSERT_EQ(st.value("state", ""), "connected") << st.dump() << readFile(dev / "service.log");

  // From the tunnel's address, so that only the tunnel carries them (the server's namespace is
  // also reachable outside it).
  const std::string tunnelIp = st.value("ip", "");
  ASSERT_FALSE(tunnelIp.empty()) << st.dump();
  Process ping = lab.clientProcess(
      {"/bin/ping", "-D", "-n", "-i", "0.05", "-W", "1", "-I", tunnelIp, "10.77.0.1"}, "ping.out");
  auto pings = [&] { return pingReplyTimes(readFile(lab.dir() / "ping.out")); };
  for (int i = 0; i < 100 && pings().size() < 5; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(pings().size(), 5u) << "no ping crosses the tunnel";
  const std::size_t before = pings().size();

  ASSERT_EQ(call(sock, {{"cmd", "update-install"}}), (json{{"ok", true}}));
  st = call(sock, {{"cmd", "status"}});
  EXPECT_TRUE(st["update"].value("installing", false)) << st.dump();
  ASSERT_TRUE(old.wait(30s)) << "the old service did not end\n" << readFile(dev / "service.log");

  // The new service resumes the session with its token and reports the new version.
  st = waitStatus(
      sock,
      [](const json& s) {
        return s.value("version", "") == "1.0.1" && s.value("state", "") == "connected";
      },
      30s);
  const std::string log = readFile(dev / "service.log");
  ASSERT_EQ(st.value("version", ""), "1.0.1") << st.dump() << log;
  ASSERT_EQ(st.value("state", ""), "connected") << st.dump() << log;
  EXPECT_EQ(st.value("user", ""), "alice");
  EXPECT_THAT(log, HasSubstr("installing update 1.0.1 (connected=true relaunch=visible)"));
  EXPECT_THAT(log, HasSubstr("service 1.0.1 start"));
  EXPECT_THAT(log, HasSubstr("resume session of alice after update"));
  EXPECT_THAT(readFile(dev / "update.log"),
              HasSubstr("dpkg -i " + (dev / "update" / "Veltrune-1.0.1.deb").string()));
  // The package of the running version is gone; so are the kept files.
  EXPECT_FALSE(fs::exists(dev / "update" / "Veltrune-1.0.1.deb"));
  EXPECT_FALSE(fs::exists(dev / "update" / "resume.json"));

  // The server saw a token login and no goodbye.
  std::vector<fs::path> requests;
  for (const auto& e : fs::directory_iterator(lab.recordDir())) requests.push_back(e.path());
  std::sort(requests.begin(), requests.end());
  ASSERT_GE(requests.size(), 2u);
  EXPECT_THAT(readFile(requests.back()), HasSubstr("Authorization: Bearer "));
  EXPECT_THAT(lab.serverLog(), ::testing::Not(HasSubstr("goodbye from the client")));

  // And the pings come back.
  for (int i = 0; i < 200 && pings().size() < before + 10; ++i) std::this_thread::sleep_for(50ms);
  ping.signal(SIGINT);
  ping.wait(5s);
  auto times = pings();
  ASSERT_GE(times.size(), before + 10) << "the pings did not come back";
  const double down = longestGap(times);
  std::printf("tunnel down across the update: %.2f s (last reply before to first reply after)\n",
              down);
  ::testing::Test::RecordProperty("tunnel_down_ms", static_cast<int>(down * 1000));
  EXPECT_LT(down, 20.0);
}

}  // namespace
}  // namespace veltrune::e2e
