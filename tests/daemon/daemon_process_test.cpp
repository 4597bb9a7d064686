// The service as a program: veltrune-service --daemon --dev DIR, driven over its socket.
#include "tests/support/daemon_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/buildinfo.h"
#include "tests/daemon/socket_client.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitized_build.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::DaemonProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SocketClient;

const std::string badRequest = "{\"error\":\"bad request\",\"ok\":false}\n";
const std::string unknownCommand = "{\"error\":\"unknown command\",\"ok\":false}\n";

std::vector<std::string> keysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

class Service : public ::testing::Test {
 protected:
  void start(DaemonProcess::Options opts = {}) {
    auto d = DaemonProcess::start(std::move(opts));
    ASSERT_TRUE(d) << d.error().text();
    daemon = std::move(*d);
  }
  std::string ask(std::string_view line, bool halfClose = false) {
    return testing::exchange(daemon->socket(), line, halfClose);
  }
  ordered_json status() { return ordered_json::parse(ask("{\"cmd\":\"status\"}\n")); }
  // Every run ends with the stop the system would send: a sanitized service reports its leaks
  // and races only when it exits by itself.
  void TearDown() override {
    if (!daemon || daemon->ended()) return;
    auto stopped = daemon->stopCleanly();
    EXPECT_TRUE(stopped) << stopped.error().text();
  }

  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(Service, AnswersTheProtocolTable) {
  // "update-check" runs a real check: against a closed loopback port, so it fails at once and
  // nothing leaves the machine.
  start({.args = {}, .withDev = true, .prepare = [](const std::string& dir) {
           std::ofstream(dir + "/update-server") << "127.0.0.1:1\n";
         }});
  std::string reply = ask("{\"cmd\":\"status\"}\n");
  ordered_json st = ordered_json::parse(reply);
  EXPECT_THAT(keysOf(st), ElementsAre("ip", "message", "mode", "ok", "rx", "server", "since",
                                      "state", "stateCode", "tx", "update", "user", "version"));
  EXPECT_THAT(keysOf(st["update"]), ElementsAre("current", "latest", "version", "notes", "ready",
                                                "checking", "installing", "checked", "error"));
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["version"], build::version);
  // One compact line.
  EXPECT_EQ(reply.find('\n'), reply.size() - 1);
  EXPECT_EQ(reply.find(' '), std::string::npos);

  struct Case {
    std::string request;
    std::string reply;  // the status reply when empty
    bool halfClose;
  };
  const Case cases[] = {
      {"{\"CMD\":\"status\"}\n", "", false},
      {"{\"cmd\":\"status\"}", "", true},  // no line feed, then the client's side closed
      {"{\"cmd\":\"STATUS\"}\n", unknownCommand, false},
      {"{\"cmd\":\"connect\",\"user\":\"a\",\"password\":5}\n", badRequest, false},
      {"null\n", unknownCommand, false},
      {"\n", badRequest, false},
      {"what\n", badRequest, false},
      {"{\"cmd\":\"update-check\"}\n", "{\"ok\":true}\n", false},
      {"{\"cmd\":\"update-install\"}\n", "{\"error\":\"ยังไม่มีรุ่นใหม่ให้ติดตั้ง\",\"ok\":false}\n", false},
      {"{\"cmd\":\"connect\",\"server\":\"127.0.0.1\",\"user\":\"  \",\"password\":\"pw\"}\n",
       "{\"error\":\"กรุณากรอกข้อมูลให้ครบ\",\"ok\":false}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = ask(c.request, c.halfClose);
    if (c.reply.empty()) {
      EXPECT_EQ(ordered_json::parse(got)["state"], "idle");
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
  // The update loop took the request: the check ran and failed.
  ordered_json upd;
  for (int i = 0; i < 100; ++i) {
    upd = status()["update"];
    if (upd["checked"] != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(upd["checking"], false) << upd.dump();
  EXPECT_THAT(upd["error"].get<std::string>(), ::testing::StartsWith("check: ")) << upd.dump();
  // No log line for a bad or unknown request.
  EXPECT_THAT(daemon->log(), Not(HasSubstr("bad request")));
  EXPECT_THAT(daemon->log(), Not(HasSubstr("unknown command")));
}

TEST_F(Service, AnOverLongLineIsABadRequestAndTheConnectionCloses) {
  start();
  SocketClient c(daemon->socket());
  std::thread writer([&] { c.send("{\"cmd\":\"status\",\"x\":\"" + std::string(70'000, 'x')); });
  EXPECT_EQ(c.readReply(), badRequest);
  EXPECT_TRUE(c.closedWithin(5s));
  writer.join();
  EXPECT_EQ(status()["ok"], true);
}

TEST_F(Service, TwoConcurrentConnectsStartOneTunnel) {
  start();
  // Nothing answers there: the run keeps trying, one second apart, for about two seconds.
  const std::string connect =
      "{\"cmd\":\"connect\",\"server\":\"127.0.0.1\",\"user\":\"alice\",\"password\":\"pw\"}\n";
  SocketClient a(daemon->socket()), b(daemon->socket());
  ASSERT_TRUE(a.send(connect));
  ASSERT_TRUE(b.send(connect));
  std::vector<std::string> replies = {a.readReply(), b.readReply()};
  std::sort(replies.begin(), replies.end());
  EXPECT_THAT(replies,
              ElementsAre("{\"error\":\"กำลังเชื่อมต่ออยู่แล้ว\",\"ok\":false}\n", "{\"ok\":true}\n"));
  EXPECT_TRUE(daemon->waitLog("connect requested: server=127.0.0.1 user=alice"));
  EXPECT_EQ(ask("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  EXPECT_TRUE(daemon->waitLog("tunnel stopped: by user")) << daemon->log();
  EXPECT_EQ(status()["state"], "idle");
}

TEST_F(Service, AnEmptyServerMeansTheDefaultServer) {
  // The default host is looked up for real: only where nothing can leave the namespace.
  if (!DaemonProcess::isolated()) GTEST_SKIP() << "needs root for a network namespace";
  start();
  EXPECT_EQ(ask("{\"cmd\":\"connect\",\"server\":\" \",\"user\":\"bob\",\"password\":\"pw\"}\n"),
            "{\"ok\":true}\n");
  EXPECT_EQ(status()["server"], build::defaultServer);
}

TEST_F(Service, HundredsOfIdleConnectionsCostNoThreadsAndDoNotDelayStatus) {
  start();
  for (int i = 0; i < 5; ++i) status();
  // The socket's file exists from its bind, a moment before its loop and workers run (a long
  // moment under a sanitizer): count once the number holds still for a step.
  int threadsBefore = 0;
  testing::eventually(
      [&] {
        int was = std::exchange(threadsBefore, daemon->threads());
        return was == threadsBefore;
      },
      10s, 200ms);
  long residentBefore = daemon->residentKiB();

  std::vector<std::unique_ptr<SocketClient>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<SocketClient>(daemon->socket()));
    ASSERT_GE(idle.back()->fd(), 0);
  }
  auto asked = std::chrono::steady_clock::now();
  SocketClient c(daemon->socket());
  c.send("{\"cmd\":\"status\"}\n");
  std::string reply = c.readReply(5s);
  auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(ordered_json::parse(reply)["ok"], true);
  EXPECT_LT(took, 1s);

  EXPECT_EQ(daemon->threads(), threadsBefore);
  long grown = daemon->residentKiB() - residentBefore;
  if (!testing::sanitizedBuild) {  // its allocator's figure, not the service's
    EXPECT_LT(grown, 2048) << "resident memory grew by " << grown << " KiB";
  }
  // Beyond the cap the quietest connections were closed.
  int closed = 0;
  for (auto& s : idle) closed += s->closedWithin(0ms);
  EXPECT_GE(closed, 400 - 256);
  RecordProperty("idle_connection_growth_kib", std::to_string(grown));
}

TEST_F(Service, StartsFromAKeptSessionAndForgetsAnOldMarker) {
  start({.args = {}, .withDev = true, .prepare = [](const std::string& dir) {
           fs::create_directories(dir + "/update");
           std::ofstream(dir + "/update/keep-session");
           auto now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
           std::ofstream(dir + "/update/resume.json")
               << R"({"server":"127.0.0.1","user":"carol","token":"abc","ts":)" << now - 10 << "}";
         }});
  EXPECT_TRUE(daemon->waitLog("resume session of carol after update")) << daemon->log();
  EXPECT_FALSE(fs::exists(daemon->dir() + "/update/resume.json"));
  EXPECT_FALSE(fs::exists(daemon->dir() + "/update/keep-session"));
  EXPECT_EQ(fs::status(daemon->dir() + "/update").permissions() & fs::perms::all,
            fs::perms::owner_all);
  ordered_json st = status();
  EXPECT_EQ(st["server"], "127.0.0.1");
  EXPECT_EQ(st["user"], "carol");

  // Without the marker the stop ends the tunnel and keeps nothing.
  EXPECT_EQ(daemon->stop(), 0) << daemon->output();
  EXPECT_THAT(daemon->log(), HasSubstr("service stop"));
  EXPECT_FALSE(fs::exists(daemon->dir() + "/update/resume.json"));
  EXPECT_FALSE(fs::exists(daemon->socket()));
}

TEST_F(Service, AStopWithTheMarkerWhileIdleOnlyRemovesTheMarkerAndTheSocket) {
  start();
  std::ofstream(daemon->dir() + "/update/keep-session");
  EXPECT_EQ(daemon->stop(SIGINT), 0) << daemon->output();
  EXPECT_FALSE(fs::exists(daemon->dir() + "/update/keep-session"));
  EXPECT_FALSE(fs::exists(daemon->dir() + "/update/resume.json"));
  EXPECT_FALSE(fs::exists(daemon->socket()));
  EXPECT_THAT(daemon->log(), Not(HasSubstr("kept for resume")));
}

TEST_F(Service, ASocketThatCannotBeMadeEndsTheProgramWithStatus1) {
  // A folder in the socket's place: the service cannot remove it, so the bind fails, and the
  // threads started before the socket are stopped again.
  auto d =
      DaemonProcess::start({.args = {}, .withDev = true, .prepare = [](const std::string& dir) {
                              fs::create_directories(dir + "/veltrune.sock");
                            }});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().text(), HasSubstr("did not start (exit status 1)"));
  EXPECT_THAT(d.error().text(), HasSubstr("socket: remove "));
}

TEST_F(Service, WithoutDevItNeedsRoot) {
  // The child runs unprivileged either way (a root test run drops to user 65534).
  start({.args = {}, .withDev = false, .prepare = {}});
  EXPECT_EQ(daemon->wait(10s), 1) << daemon->output();
  EXPECT_EQ(daemon->output(), "ต้องรันเป็น root (ติดตั้งด้วยไฟล์ .deb)\n");
}

}  // namespace
}  // namespace veltrune
