// What the service answers to each request, without a socket: handle and status on a Daemon
// whose tunnel runs on the recording System and never gets past resolving the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

#include "common/buildinfo.h"
#include "common/secure_wipe.h"
#include "service/daemon/control_protocol.h"
#include "service/daemon/control_request.h"
#include "tests/support/fake_system.h"
#include "tests/support/log_capture.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using testing::FakeSystem;
using testing::LogCapture;

// Compares parsed fields and JSON replies with the values the protocol promises, calling
// parseControlRequest, handle and status directly. The Protocol fixture joins a Daemon to a Tunnel
// over a FakeSystem and a manual clock, and ask sends one line through handle. An accepted connect
// stays in the state "connecting", because the lookup blocks until TearDown releases it. Tests
// reach into the Daemon's update and presence fields under d.mu, in scopes that end before the
// next request. The Thai texts are part of the expected replies and must match byte for byte.
const std::string missingField = "กรุณากรอกข้อมูลให้ครบ";
const std::string alreadyRunning = "กำลังเชื่อมต่ออยู่แล้ว";

// ordered_json keeps keys as they were inserted, so this is the order a client sees. For the same
// reason == between two ordered_json objects also compares key order, which the reply checks below
// rely on.
std::vector<std::string> keysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run stays "connecting" until the test lets the lookup fail.
    tunnel.resolve = [this](const std::string&) -> Expected<std::vector<IPAddr>> {
      // Waits on the real clock, so advancing the manual one does not end the lookup. Connect
      // still returns, as the lookup runs on another thread than the request.
      waitFor(realClock(), lookupMayEnd);
      return fail("not found");
    };
  }
  // Must come before the members are destroyed: a run still waiting here would not end by itself.
  void TearDown() override { lookupMayEnd.set(); }

  ordered_json ask(std::string_view line) { return handle(d, line); }

  // Members are destroyed in reverse order, so the signal and the clock outlive the tunnel that
  // uses them, and the tunnel outlives the Daemon built on it. Keep this order.
  OneShot lookupMayEnd;
  ManualClock clock;
  FakeSystem sys;
  Tunnel tunnel{sys, clock};
  Daemon d{tunnel, "/nonexistent/update", DaemonPaths{}, clock};
};

TEST(ControlRequest, ParsesByTheRulesOfTheProtocol) {
  using namespace std::string_literals;
  using Fields = std::array<std::string, 5>;  // cmd, ui, server, user, password
  // A request that parsed but named no field, as opposed to nullopt, which is a refused line.
  const Fields none = {"", "", "", "", ""};
  const std::pair<std::string, std::optional<Fields>> cases[] = {
      {"{\"cmd\":\"status\",\"ui\":\"visible\"}\n", Fields{"status", "visible", "", "", ""}},
      {R"({"CMD":"status"})", Fields{"status", "", "", "", ""}},
      // The exact key wins over one that differs in case, whichever comes first.
      {R"({"Cmd":"no","cmd":"status"})", Fields{"status", "", "", "", ""}},
      {R"({"cmd":"STATUS"})", Fields{"STATUS", "", "", "", ""}},
      {R"({"cmd":"connect","Server":" vpn ","USER":"bob","password":"pw"})",
       Fields{"connect", "", " vpn ", "bob", "pw"}},
      {R"({"cmd":"status","ui":null,"extra":[1,{"a":2}],"n":5})", Fields{"status", "", "", "", ""}},
      {"null\n", none},
      {"{}", none},
      {R"({"cmd":"connect","password":5})", std::nullopt},
      {R"({"cmd":true})", std::nullopt},
      {R"({"ui":{"x":"y"}})", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"not json\n", std::nullopt},
      {R"(["cmd","status"])", std::nullopt},
      {R"("status")", std::nullopt},
      {"5", std::nullopt},
      {R"({"cmd":"status"} {"cmd":"status"})", std::nullopt},
      {R"({"cmd":"status")", std::nullopt},
      // Invalid UTF-8 inside a text is not valid JSON.
      {"{\"cmd\":\"st\xff\"}", std::nullopt},
      // The password is read apart from the rest (so the parser never holds it), by the same
      // rules.
      {R"({"cmd":"connect","password":"a\"b\\\u00e9\ud83d\ude00"})",
       Fields{"connect", "", "", "", "a\"b\\\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"x":{"password":5},"password":"pw","y":["password","z"]})",
       Fields{"", "", "", "", "pw"}},
      {R"({"PASSWORD":null,"Password":"pw"})", none},
      {R"({"password":"\ud800"})", std::nullopt},
      {R"({"password":"\ude00\ud800"})", std::nullopt},
      {R"({"password":"\q"})", std::nullopt},
      {"{\"password\":\"a\x01\"}", std::nullopt},
      {"{\"password\":\"\xed\xa0\x80\"}", std::nullopt},  // a surrogate in UTF-8
      {R"({"password":"pw)", std::nullopt},
      {R"({"password":{"a":"b"}})", std::nullopt},
      // JSON has no place for a NUL byte. The parser would stop reading at one, so the bytes
      // after it would go unread, or lend the request a password the parser never saw.
      {"{\"cmd\":\"status\"}\0"s, std::nullopt},
      {"{\"cmd\":\"status\"}\0{\"cmd\":\"connect\"}"s, std::nullopt},
      {"{\"cmd\":\"connect\",\"password\":\"a\"}\0{\"password\":\"b\"}"s, std::nullopt},
      {"{\"cmd\":\"status\"}\0{\"password\":\"\\q\"}"s, std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    auto req = parseControlRequest(line);
    // An assertion that ends the test, because the comparison below dereferences want and needs
    // both sides to agree.
    ASSERT_EQ(req.has_value(), want.has_value());
    if (!req) continue;
    EXPECT_EQ((Fields{req->cmd, req->ui, req->server, req->user, req->password}), *want);
  }
}

// Each value's bytes are wiped, not the parser's whole scratch text (as large as the line):
// otherwise a line of many short values costs its size squared. The shapes fill a line of
// about 63 KiB with short values where each could be wiped.
TEST(ControlRequest, WipesInProportionToTheLine) {
  // Appends item while the whole stays under 64512 bytes, so the finished line ends just below
  // that size.
  const auto fill = [](std::string head, std::string_view item, std::string_view tail) {
    while (head.size() + item.size() + tail.size() < 63 * 1024) head += item;
    return head + std::string(tail);
  };
  // The second line shows the scale: about 21500 empty texts of three bytes each. Wiping a 63 KiB
  // buffer for each would come to some 1.4 billion bytes, against a bound of about 516000.
  const std::string lines[] = {
      fill(R"({"cmd":"status","x":[""")", R"("",)", R"(""]})"),
      fill("[", R"("",)", R"(""])"),
      fill(R"({"cmd":"status")", R"(,"":"")", "}"),
      fill(R"({"cmd":"connect")", R"(,"password":"pw")", "}"),
      fill(R"({"cmd":"status","x":[""")", R"("",)", ""),  // cut off: a bad request
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    // The counter runs on for the life of the thread, so the difference is what counts, and the
    // parse has to happen on this same thread.
    const std::size_t before = bytesWipedByThisThread();
    (void)parseControlRequest(line);
    EXPECT_LE(bytesWipedByThisThread() - before, 8 * line.size());
  }
}

TEST_F(Protocol, StatusReplyKeysInByteOrderAndUpdateInFieldOrder) {
  ordered_json r = ask(R"({"cmd":"status"})");
  EXPECT_THAT(keysOf(r), ElementsAre("ip", "message", "mode", "ok", "rx", "server", "since",
                                     "state", "stateCode", "tx", "update", "user", "version"));
  // Not sorted, unlike the outer object: "latest" stands before "checking".
  EXPECT_THAT(keysOf(r["update"]), ElementsAre("current", "latest", "version", "notes", "ready",
                                               "checking", "installing", "checked", "error"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"], "idle");
  EXPECT_EQ(r["stateCode"], 0);
  EXPECT_EQ(r["message"], "ไม่ได้เชื่อมต่อ");
  EXPECT_EQ(r["version"], build::version);
  EXPECT_EQ(r["update"]["current"], build::version);
  EXPECT_EQ(encodeReply(ordered_json{{"error", "bad request"}, {"ok", false}}),
            R"({"error":"bad request","ok":false})");
}

TEST_F(Protocol, UpdateVersionAndNotesOnlyWhileReady) {
  {
    std::lock_guard lock(d.mu);
    // Current differs from the build's version on purpose: the reply must report the running
    // build. The file and sha are filled in too, and the exact comparison below fails if either
    // shows up in the reply.
    d.upd = UpdateState{.Current = "0.1",
                        .Latest = "1.1.0",
                        .Version = "1.1.0",
                        .Notes = "ใหม่",
                        .Ready = false,
                        .Checking = false,
                        .Installing = false,
                        .Checked = 1700000000,
                        .Error = "check: HTTP 404",
                        .file = "/x.pkg",
                        .sha = "ab"};
  }
  ordered_json u = status(d)["update"];
  EXPECT_EQ(u, (ordered_json{{"current", build::version},
                             {"latest", "1.1.0"},
                             {"version", ""},
                             {"notes", ""},
                             {"ready", false},
                             {"checking", false},
                             {"installing", false},
                             {"checked", 1700000000},
                             {"error", "check: HTTP 404"}}));
  {
    std::lock_guard lock(d.mu);
    // Flipping this one flag brings out the version and notes that were stored all along; "latest"
    // was shown without it.
    d.upd.Ready = true;
  }
  u = status(d)["update"];
  EXPECT_EQ(u["version"], "1.1.0");
  EXPECT_EQ(u["notes"], "ใหม่");
  EXPECT_EQ(u["current"], build::version);
}

// Names match by exact case, and an unknown one gives 0, the same code as "idle".
TEST(StateCode, ByNameInTheOrderOfTheStates) {
  EXPECT_EQ(stateCodeOf("idle"), 0);
  EXPECT_EQ(stateCodeOf("connecting"), 1);
  EXPECT_EQ(stateCodeOf("connected"), 2);
  EXPECT_EQ(stateCodeOf("reconnecting"), 3);
  EXPECT_EQ(stateCodeOf("disconnecting"), 4);
  EXPECT_EQ(stateCodeOf("error"), 5);
  EXPECT_EQ(stateCodeOf("Error"), 0);
  EXPECT_EQ(stateCodeOf(""), 0);
}

TEST_F(Protocol, PresenceSignalOnlyFromAStatusThatCarriesUi) {
  ask(R"({"cmd":"status"})");
  {
    std::lock_guard lock(d.mu);
    // A default TimePoint stands for no signal so far.
    EXPECT_EQ(d.uiSeen, TimePoint{});
    EXPECT_FALSE(d.uiVisible);
  }
  clock.advance(5s);
  ask(R"({"cmd":"status","ui":"visible"})");
  // The clock moves on after this, so a later request that wrongly refreshed uiSeen would leave it
  // 5 s past this value.
  TimePoint seen = clock.now();
  clock.advance(5s);
  // Neither a status without ui nor another command touches it.
  ask(R"({"cmd":"status"})");
  ask(R"({"cmd":"update-check","ui":"hidden"})");
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.uiSeen, seen);
    EXPECT_TRUE(d.uiVisible);
  }
  // Any ui text refreshes the time, but "VISIBLE" is not the exact "visible" and so counts as not
  // visible.
  ask(R"({"cmd":"status","ui":"VISIBLE"})");
  std::lock_guard lock(d.mu);
  EXPECT_EQ(d.uiSeen, clock.now());
  EXPECT_FALSE(d.uiVisible);
}

// A server of blanks is empty once trimmed and gives way to the default, and the user is trimmed
// as well.
TEST_F(Protocol, ConnectTrimsAndFillsTheDefaultServer) {
  LogCapture log;
  ordered_json r = ask(R"({"cmd":"connect","server":"  ","user":" alice ","password":" pw "})");
  EXPECT_EQ(r, (ordered_json{{"ok", true}}));
  veltrune::Status st = tunnel.Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Server, build::defaultServer);
  EXPECT_EQ(st.User, "alice");
  // The password is taken as sent.
  EXPECT_EQ(std::string(tunnel.pass.begin(), tunnel.pass.end()), " pw ");
  EXPECT_TRUE(
      log.has(std::string("connect requested: server=") + build::defaultServer + " user=alice"));
}

// A user of blanks counts as missing, just like an absent password. A refusal must also leave no
// tunnel running.
TEST_F(Protocol, ConnectRefusals) {
  EXPECT_EQ(ask(R"({"cmd":"connect","server":"vpn","user":"   ","password":"pw"})"),
            (ordered_json{{"error", missingField}, {"ok", false}}));
  EXPECT_EQ(ask(R"({"cmd":"connect","server":"vpn","user":"bob"})"),
            (ordered_json{{"error", missingField}, {"ok", false}}));
  EXPECT_FALSE(tunnel.Active());
  {
    std::lock_guard lock(d.mu);
    // The request that follows is complete, so this flag is the one thing left to refuse it.
    d.upd.Installing = true;
  }
  EXPECT_EQ(ask(R"({"cmd":"connect","server":"vpn","user":"bob","password":"pw"})"),
            (ordered_json{{"error", "กำลังอัปเดตโปรแกรม กรุณารอสักครู่"}, {"ok", false}}));
  EXPECT_FALSE(tunnel.Active());
}

TEST_F(Protocol, TwoConcurrentConnectsStartOneTunnel) {
  ordered_json replies[2];
  std::thread a([&] { replies[0] = ask(R"({"cmd":"connect","user":"a","password":"p"})"); });
  std::thread b([&] { replies[1] = ask(R"({"cmd":"connect","user":"b","password":"p"})"); });
  a.join();
  b.join();
  // Either thread may win, so the index of the winner is worked out first: if replies[0] is ok,
  // started is 0 and the loser is 1. Should neither be ok, started is 1 and the next check fails;
  // should both be, the one after does. The blocked lookup keeps the winner's tunnel running, so
  // the loser cannot arrive after it has ended.
  int started = replies[0]["ok"] == true ? 0 : 1;
  EXPECT_EQ(replies[started], (ordered_json{{"ok", true}}));
  EXPECT_EQ(replies[1 - started], (ordered_json{{"error", alreadyRunning}, {"ok", false}}));
}

TEST_F(Protocol, DisconnectAnswersAtOnceAndLeavesTheStopToTheStopThread) {
  LogCapture log;
  ASSERT_EQ(ask(R"({"cmd":"connect","user":"a","password":"p"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"disconnect"})"), (ordered_json{{"ok", true}}));
  EXPECT_TRUE(log.has("disconnect requested"));
  // No stop thread runs in this fixture, so the signal is still there to take and the tunnel is
  // still active: handle posts the stop without carrying it out.
  EXPECT_TRUE(d.stopTunnel.tryTake());
  EXPECT_TRUE(tunnel.Active());
}

TEST_F(Protocol, UpdateCheckMarksCheckingAndPostsOneWake) {
  EXPECT_EQ(ask(R"({"cmd":"update-check"})"), (ordered_json{{"ok", true}}));
  EXPECT_EQ(ask(R"({"cmd":"update-check"})"), (ordered_json{{"ok", true}}));
  EXPECT_TRUE(status(d)["update"]["checking"]);
  // Two accepted requests leave a single wake: the first take empties it and the second finds
  // nothing.
  EXPECT_TRUE(d.wake.tryTake());
  EXPECT_FALSE(d.wake.tryTake());
}

TEST_F(Protocol, UpdateInstallRefusals) {
  LogCapture log;
  EXPECT_EQ(ask(R"({"cmd":"update-install"})"),
            (ordered_json{{"error", "ยังไม่มีรุ่นใหม่ให้ติดตั้ง"}, {"ok", false}}));
  EXPECT_TRUE(log.has("update install requested"));
  {
    std::lock_guard lock(d.mu);
    // Ready is set as well, so that the refusal comes from the install under way and not from
    // having no new version.
    d.upd.Ready = true;
    d.upd.Installing = true;
  }
  EXPECT_EQ(ask(R"({"cmd":"update-install"})"),
            (ordered_json{{"error", "กำลังติดตั้งรุ่นใหม่อยู่แล้ว"}, {"ok", false}}));
}

TEST_F(Protocol, BadAndUnknownRequestsAreAnsweredWithoutALogLine) {
  LogCapture log;
  // A line that does not parse is a bad request. One that parses without a known command is an
  // unknown command, which includes "null" and an empty object; the name is matched without
  // trimming or folding case.
  const std::pair<std::string, std::string> cases[] = {
      {"", "bad request"},
      {"\n", "bad request"},
      {"{\"cmd\":\"connect\",\"password\":5}\n", "bad request"},
      {"null\n", "unknown command"},
      {"{}\n", "unknown command"},
      {"{\"cmd\":\"STATUS\"}\n", "unknown command"},
      {"{\"cmd\":\" status\"}\n", "unknown command"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ask(line), (ordered_json{{"error", error}, {"ok", false}}));
  }
  // One capture spans the loop, so a log line from any of the cases fails here.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace veltrune
