// One connection attempt against the reference server on loopback, with a recording System.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/engine/tunnel.h"
#include "service/net/system_lookup.h"
#include "tests/engine/engine_test_support.h"
#include "tests/handshake/tls_echo_peer.h"
#include "tests/support/fake_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeSystem;
using testing::LogCapture;
using testing::VtpdProcess;

const IPAddr loopback = IPAddr::v4(0x7f000001);
const IPAddr loopback2 = IPAddr::v4(0x7f000002);

// The texts an attempt's message must equal exactly. badAnswer follows a TLS session that brought
// no usable upgrade and Config, unreachable a failed dial or a TLS failure not blamed on the
// certificate, badCertificate a failed verification, and unavailable a refusal that carries no
// text of its own.
constexpr const char* badAnswer = "เซิร์ฟเวอร์ตอบกลับไม่ถูกต้อง";
constexpr const char* unreachable = "ติดต่อเซิร์ฟเวอร์ไม่ได้";
constexpr const char* badCertificate = "ใบรับรองของเซิร์ฟเวอร์ไม่ถูกต้อง";
constexpr const char* unavailable = "เซิร์ฟเวอร์ไม่พร้อมใช้งาน";

// Holds what one attempt needs and what is left to inspect afterwards. Tunnels from tunnel() refer
// to sys and add to dialed through this, so they must not outlive the fixture; the tests keep them
// as locals.
class HandshakeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may dereference certs
  // unchecked.
  void SetUp() override {
    auto c = testing::TestCerts::get();
    ASSERT_TRUE(c) << c.error().text();
    certs = *c;
    certs->trustTestCA();
  }

  // May be called again in one test: the new server is already running when the assignment to srv
  // destroys the previous one. Call it before tunnel(), which reads the port only once.
  void startServer(VtpdProcess::Options opts = {}) {
    auto s = VtpdProcess::start(std::move(opts));
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }

  // A tunnel aimed at the server: every address is dialled on loopback at the server's port,
  // except those listed in refusing, which get a port where nothing listens. Each connection
  // dialled is kept in dialed.
  std::unique_ptr<Tunnel> tunnel(std::string server = "vpn.test.veltrune",
                                 std::vector<IPAddr> refusing = {}) {
    auto t = std::make_unique<Tunnel>(sys);
    t->server = std::move(server);
    t->user = "alice";
    t->pass = {'s', 'e', 'c', 'r', 'e', 't'};
    t->addrs = {loopback};
    // 0 when no server was started; such a test has to replace dialTCP.
    uint16_t port = srv ? srv->port() : 0;
    uint16_t closedPort = testing::closedLoopbackPort();
    // The ports and the refusing list are captured by value, because the callback runs long after
    // tunnel() has returned.
    t->dialTCP = [this, port, closedPort, refusing](const IPAddr& a) {
      bool refuse = std::find(refusing.begin(), refusing.end(), a) != refusing.end();
      auto c = NetConn::dial(a, refuse ? closedPort : port, 2s);
      // A second owner of the connection: it keeps the object alive after the attempt drops it, so
      // expectReleased can still ask for its state and its use count.
      if (c) dialed.push_back(*c);
      return c;
    };
    return t;
  }

  // The attempt left nothing behind: its connection is closed and no longer the live one.
  void expectReleased() {
    // Exactly one connection is expected, so a test that makes several attempts clears dialed
    // before each one it checks this way.
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_TRUE(dialed[0]->isClosed());
    // The one remaining reference is the one in dialed. The tunnel is still alive in the callers,
    // so a connection it had kept would raise the count to 2.
    EXPECT_EQ(dialed[0].use_count(), 1) << "still registered as the live connection";
  }

  std::optional<testing::TestCerts> certs;
  FakeSystem sys;
  std::unique_ptr<VtpdProcess> srv;
  std::vector<std::shared_ptr<NetConn>> dialed;
  // Passed to open() and left unset, except in the test of stopping.
  OneShot stop;
};

// The whole request head, compared for equality: an added header, another order or a changed line
// ending fails the tests. Only the host and the credential vary.
std::string expectedRequest(const std::string& host, const std::string& authorization) {
  return "GET /connect/v1/tunnel HTTP/1.1\r\n"
         "Host: " +
         host +
         "\r\n"
         "Upgrade: veltrune/1\r\n"
         "Connection: Upgrade\r\n"
         "Authorization: " +
         authorization +
         "\r\n"
         "X-VT-Client: Veltrune/1.0.0 (TestOS 1.0; amd64)\r\n"
         "X-VT-Device: 0123456789abcdef0123456789abcdef\r\n"
         "User-Agent: Veltrune/1.0.0\r\n"
         "\r\n";
}

TEST_F(HandshakeTest, SuccessGivesTheConfigAndALiveConnectionWithoutDeadline) {
  startServer({.args = {"--session-token", "tok-123", "--ip", "10.77.0.9", "--routes", "10.0.0.0/8",
                        "--keepalive", "7"}});
  auto t = tunnel();
  // Shorter than the 400ms sleep below, so a deadline left on the connection would have passed
  // before the ping is sent.
  t->handshakeTimeout = 300ms;
  auto a = t->open(stop);
  ASSERT_EQ(a.outcome, openOK) << a.message;
  ASSERT_TRUE(a.c);
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(a.c->cfg.session, "tok-123");
  EXPECT_EQ(a.c->cfg.ip, "10.77.0.9");
  EXPECT_EQ(a.c->cfg.routes.items, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(a.c->cfg.keepalive, 7);
  // The route is asked for the address that is dialled, not for the server name, and it is the
  // only call made on the System.
  EXPECT_EQ(sys.calls(), std::vector<std::string>{"EnsureHostRoute 127.0.0.1"});
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_FALSE(dialed[0]->isClosed());
  // One reference is in dialed, so more than 1 means someone else still holds the connection, the
  // reverse of what expectReleased demands.
  EXPECT_GT(dialed[0].use_count(), 1) << "registered as the live connection";
  // The Basic value is the base64 of "alice:secret": "ali" gives YWxp, "ce:" Y2U6, "sec" c2Vj and
  // "ret" cmV0.
  EXPECT_EQ(srv->request(1), expectedRequest("vpn.test.veltrune", "Basic YWxpY2U6c2VjcmV0"));

  // Past the handshake's deadline the stream still works: a ping is answered.
  std::this_thread::sleep_for(400ms);
  auto ping = vtp::BuildPing(42);
  ASSERT_TRUE(a.c->bw.write(ping));
  // bw is buffered: without the flush the ping could stay on this side and ReadFrame would wait
  // for an answer to it.
  ASSERT_TRUE(a.c->bw.flush());
  std::vector<uint8_t> payload(vtp::MaxPayload);
  auto f = vtp::ReadFrame(a.c->br, payload);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->type, vtp::FramePong);
}

TEST_F(HandshakeTest, ATokenIsPresentedAsBearerAndAnIPServerNameIsVerifiedByAddress) {
  startServer({.args = {"--session-token", "tok-123"}});
  auto first = tunnel();
  // Logs in with the password. The Config of such an attempt carries tok-123 as its session, the
  // value the second attempt presents as its token. Requests count from 1, so the token attempt is
  // request 2.
  ASSERT_EQ(first->open(stop).outcome, openOK);

  // The name goes into the Host header and is what the certificate must match. It does not choose
  // the address dialled, which is loopback for both attempts.
  auto t = tunnel("127.0.0.1");
  t->token = "tok-123";
  auto a = t->open(stop);
  ASSERT_EQ(a.outcome, openOK) << a.message;
  EXPECT_EQ(srv->request(2), expectedRequest("127.0.0.1", "Bearer tok-123"));
}

// The status and the body's code decide together. 401 with code token gives openTokenRefused and
// with code auth openFatal; 403, 426 and 429 are fatal; 500 is retried. 503 depends on the code:
// full is fatal, while maintenance, or a body that is not JSON, is retried. The message is the
// body's error text, or unavailable where that is empty or cannot be read. The framing varies so
// that refusals are also read from chunked bodies and up to the close.
TEST_F(HandshakeTest, RefusalsDecideTheOutcome) {
  startServer({.users = {"alice:secret"}, .args = {"--session-token", "tok-1"}});
  struct Case {
    std::string server;  // control command that sets the refusal up
    std::string token;   // presented instead of the password
    std::string password;
    OpenOutcome outcome;
    std::string message;
    std::string logLine;
  } cases[] = {
      {"refuse-tokens", "stale", "", openTokenRefused, "เซสชันหมดอายุ", "open: HTTP 401 code=token"},
      {"accept", "", "wrong", openFatal, "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง", "open: HTTP 401 code=auth"},
      {"refuse status=403 code=banned error=ถูกระงับ", "", "secret", openFatal, "ถูกระงับ",
       "open: HTTP 403 code=banned"},
      {"refuse status=426 code=old error=อัปเดต framing=chunked", "", "secret", openFatal, "อัปเดต",
       "open: HTTP 426 code=old"},
      {"refuse status=429 code=slow error=ช้าลง framing=close", "", "secret", openFatal, "ช้าลง",
       "open: HTTP 429 code=slow"},
      {"refuse status=503 code=full error=เต็ม", "", "secret", openFatal, "เต็ม",
       "open: HTTP 503 code=full"},
      {"refuse status=503 code=maintenance error=ปิดปรับปรุง", "", "secret", openRetry, "ปิดปรับปรุง",
       "open: HTTP 503 code=maintenance"},
      {"refuse status=500 code=oops error=พัง", "", "secret", openRetry, "พัง",
       "open: HTTP 500 code=oops"},
      {"refuse status=503 body=<html>busy</html> framing=chunked", "", "secret", openRetry,
       unavailable, "open: HTTP 503 code="},
      {"refuse status=403 code=banned error=", "", "secret", openFatal, unavailable,
       "open: HTTP 403 code=banned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The first case leaves token refusal switched on in the server, which all cases share; the
    // later ones start with it off.
    if (c.server != "refuse-tokens") {
      ASSERT_EQ(srv->command("refuse-tokens on=false")["ok"], true);
    }
    ASSERT_EQ(srv->command(c.server)["ok"], true);
    dialed.clear();
    auto t = tunnel();
    // An empty token makes the tunnel present the password, so each case sends just one kind of
    // credential.
    t->token = c.token;
    t->pass.assign(c.password.begin(), c.password.end());
    LogCapture log;
    auto a = t->open(stop);
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.message, c.message);
    EXPECT_FALSE(a.c);
    EXPECT_TRUE(log.has(c.logLine)) << ::testing::PrintToString(log.lines());
    expectReleased();
  }
}

// Whatever is wrong with the answer, the outcome is the same: openRetry with badAnswer, and the
// connection closed. Only the silent peer and the one that does not speak HTTP have their log line
// checked.
TEST_F(HandshakeTest, AnswersThatAreNotAnUpgradeWithAConfigAreInvalid) {
  startServer();
  struct Case {
    std::string scenario;
    std::string logLine;  // empty: none expected
  } cases[] = {
      {"ping-first", ""},
      {"bad-config", ""},
      {"no-config", ""},
      {"silent", "open: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_EQ(srv->command("scenario name=" + c.scenario)["ok"], true);
    dialed.clear();
    auto t = tunnel();
    // Bounds the silent scenario, which ends only by this deadline and then logs the i/o timeout.
    t->handshakeTimeout = 300ms;
    LogCapture log;
    auto a = t->open(stop);
    EXPECT_EQ(a.outcome, openRetry);
    EXPECT_EQ(a.message, badAnswer);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.has(c.logLine)) << ::testing::PrintToString(log.lines());
    }
    expectReleased();
  }

  // A TLS peer that answers the request with the request itself: not an HTTP response.
  testing::TlsEchoPeer echo(certs->certFile("server"), certs->keyFile("server"),
                            testing::TlsEchoPeer::Mode::Echo);
  dialed.clear();
  auto t = tunnel();
  // Replaces the callback set by tunnel() to reach the echo peer instead of srv, and still records
  // the connection for expectReleased. echo is captured by reference and is declared before t, so
  // it outlives the callback.
  t->dialTCP = [this, &echo](const IPAddr& a) {
    auto c = NetConn::dial(a, echo.port(), 2s);
    if (c) dialed.push_back(*c);
    return c;
  };
  LogCapture log;
  auto a = t->open(stop);
  EXPECT_EQ(a.outcome, openRetry);
  EXPECT_EQ(a.message, badAnswer);
  // The first line of the echoed request stands where a status line should be, and the error
  // quotes it.
  EXPECT_TRUE(log.has("open: malformed HTTP response \"GET /connect/v1/tunnel HTTP/1.1\""))
      << ::testing::PrintToString(log.lines());
  expectReleased();
}

// Each failure has its own log line, while the user sees badCertificate for all of them. The
// outcome is openRetry, not openFatal.
TEST_F(HandshakeTest, CertificateFailuresAreToldApart) {
  auto emptyTrust = std::filesystem::temp_directory_path() /
                    ("veltrune-no-roots-" + std::to_string(::getpid()) + ".pem");
  // A file without certificates: used as SSL_CERT_FILE it leaves OpenSSL with no root, so even the
  // good server certificate has no known issuer.
  std::ofstream(emptyTrust).close();
  struct Case {
    std::string cert;
    std::string serverName;
    bool trusted;
    std::string message;
    std::string logLine;
  } cases[] = {
      {"server", "vpn.test.veltrune", false, badCertificate,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"expired", "vpn.test.veltrune", true, badCertificate,
       "tls: certificate verify failed: certificate has expired"},
      {"wrongname", "vpn.test.veltrune", true, badCertificate,
       "tls: certificate verify failed: hostname mismatch"},
      {"wrongname", "127.0.0.1", true, badCertificate,
       "tls: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.serverName);
    VtpdProcess::Options opts;
    opts.cert = c.cert;
    // The certificate is chosen when the server starts, so each case needs its own. The new server
    // has another port, which the tunnel() call below picks up.
    startServer(opts);
    // OpenSSL takes its default roots from these two variables. The directory is redirected in
    // every case, so that certificates installed on the machine cannot supply an issuer.
    if (!c.trusted) ::setenv("SSL_CERT_FILE", emptyTrust.c_str(), 1);
    ::setenv("SSL_CERT_DIR", emptyTrust.parent_path().c_str(), 1);
    dialed.clear();
    auto t = tunnel(c.serverName);
    LogCapture log;
    auto a = t->open(stop);
    // The environment belongs to the whole process, so the test CA is put back right after the
    // attempt, before the checks and the next case.
    certs->trustTestCA();
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(a.outcome, openRetry);
    EXPECT_EQ(a.message, c.message);
    EXPECT_TRUE(log.has(c.logLine)) << ::testing::PrintToString(log.lines());
    expectReleased();
  }
  std::filesystem::remove(emptyTrust);
}

// OpenSSL reads a server name up to its first NUL: such a name is refused, never checked as
// the name before the NUL (for which this server's certificate is valid).
TEST_F(HandshakeTest, AServerNameWithANulIsNeverCheckedAsAnother) {
  startServer();
  // The length is explicit because a plain literal would end at the NUL: 17 characters of the
  // name, the NUL and 5 of ".evil" make 23.
  auto t = tunnel(std::string("vpn.test.veltrune\0.evil", 23));
  LogCapture log;
  auto a = t->open(stop);
  EXPECT_EQ(a.outcome, openRetry);
  EXPECT_EQ(a.message, unreachable);
  // The TCP connection was made, as expectReleased confirms, but the name is refused before any
  // request and so before the credential is sent.
  EXPECT_EQ(srv->requestCount(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("tls: tls: bad server name vpn.test.veltrune"));
  expectReleased();
}

// The first Config is read strictly: a known key of the wrong type makes it an invalid answer
// (retried), not a Config with that field empty (here a prefix of 0, a fatal value error).
TEST_F(HandshakeTest, AConfigWithAWrongTypedKeyIsAnInvalidAnswer) {
  // In this scenario the server upgrades the connection but sends no Config, which lets the test
  // send one of its own as a type 1 frame.
  startServer({.args = {"--scenario", "no-config"}});
  const std::string body = R"({"session":"tok","ip":"10.0.0.2","prefix":"24","mtu":1400})";
  std::string hex;
  // Two hex digits for each byte, the leading zero kept: the body's first three bytes, {"s, become
  // 7b2273.
  for (unsigned char ch : body) hex += fmt::format("{:02x}", ch);

  auto t = tunnel();
  // Long enough for the two commands below to finish, so that the attempt fails because of the
  // Config and not by its deadline.
  t->handshakeTimeout = 10s;
  Tunnel::Attempt a;
  // open() blocks until the Config arrives, so it runs on its own thread while this one drives the
  // server. The result is read only after join().
  std::thread client([&] { a = t->open(stop); });
  // The frame needs a session to go to, hence the wait first. These are EXPECT and not ASSERT: an
  // early return would destroy a joinable std::thread, which ends the process.
  EXPECT_EQ(srv->command("wait-session")["ok"], true);
  EXPECT_EQ(srv->command("frame type=1 hex=" + hex)["ok"], true);
  client.join();
  EXPECT_EQ(a.outcome, openRetry);
  EXPECT_EQ(a.message, badAnswer);
  expectReleased();
}

TEST_F(HandshakeTest, APeerThatDoesNotSpeakTlsIsUnreachable) {
  // A plain TCP listener that answers with text and closes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back into sa for the
  // dial below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the thread does, so the dial finds an open port even if accept has not
  // been reached yet.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    // An array, so sizeof counts the final NUL, and the send leaves it off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE.
    const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)::send(c, text, sizeof text - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  auto t = tunnel();
  uint16_t port = ntohs(sa.sin_port);
  // No server was started, so the port tunnel() captured is 0; this callback goes to the listener
  // instead.
  t->dialTCP = [this, port](const IPAddr& a) {
    auto c = NetConn::dial(a, port, 2s);
    if (c) dialed.push_back(*c);
    return c;
  };
  LogCapture log;
  auto a = t->open(stop);
  peer.join();
  ::close(fd);
  EXPECT_EQ(a.outcome, openRetry);
  EXPECT_EQ(a.message, unreachable);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, since the rest is the TLS library's own wording.
  EXPECT_TRUE(lines[0].starts_with("tls: tls handshake: ")) << lines[0];
  expectReleased();
}

TEST_F(HandshakeTest, AddressesAreTriedInOrderEachWithItsHostRoute) {
  startServer();
  auto t = tunnel("vpn.test.veltrune", {loopback2});
  t->addrs = {loopback2, loopback};
  LogCapture log;
  auto a = t->open(stop);
  ASSERT_EQ(a.outcome, openOK) << a.message;
  EXPECT_EQ(sys.calls(),
            (std::vector<std::string>{"EnsureHostRoute 127.0.0.2", "EnsureHostRoute 127.0.0.1"}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  // The closed port differs from run to run, so only the text on either side of it is checked.
  EXPECT_TRUE(lines[0].starts_with("connect 127.0.0.2: dial tcp 127.0.0.2:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": Connection refused")) << lines[0];

  // When none connects, the attempt is retried later.
  auto none = tunnel("vpn.test.veltrune", {loopback2, loopback});
  none->addrs = {loopback2, loopback};
  LogCapture log2;
  auto b = none->open(stop);
  EXPECT_EQ(b.outcome, openRetry);
  EXPECT_EQ(b.message, unreachable);
  // One line for each address that failed.
  EXPECT_EQ(log2.lines().size(), 2u);
}

TEST_F(HandshakeTest, StopAndClosingTheLiveConnectionEndTheAttempt) {
  startServer({.args = {"--scenario", "silent"}});
  // Set before open() is called: the attempt ends as openFatal with no message, before any route
  // is set or address dialled.
  stop.set();
  auto t = tunnel();
  auto a = t->open(stop);
  EXPECT_EQ(a.outcome, openFatal);
  EXPECT_EQ(a.message, "");
  EXPECT_TRUE(sys.calls().empty());
  EXPECT_TRUE(dialed.empty());

  // The handshake waits for an answer that never comes; closing the live connection (as
  // Stop, Detach and DropConnection do) ends it at once, long before its deadline.
  OneShot running;
  dialed.clear();
  auto waiting = tunnel();
  std::thread closer([&] {
    // The first attempt sent nothing, so a count of 1 means that this attempt's request has
    // arrived and it is now waiting for the answer.
    ASSERT_TRUE(testing::eventually([&] { return srv->requestCount() == 1; }));
    waiting->DropConnection();
  });
  auto start = std::chrono::steady_clock::now();
  // Takes running, which is never set, because stop already is: the attempt has to end through the
  // closed connection alone.
  auto b = waiting->open(running);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A dropped connection alone is not a stop, so the outcome is openRetry and not openFatal.
  EXPECT_EQ(b.outcome, openRetry);
  EXPECT_EQ(b.message, badAnswer);
  expectReleased();
}

// A lookup that finds addresses replaces the list, and logs only if the first one differs from the
// first known before: {a, b} to {b, a} logs, {a} to {a, b} does not. A failure is an error only
// while no address is known; otherwise the old list stays. An empty result with nothing known
// counts as a failure.
TEST(DoResolve, KeepsWhatWorkedAndLogsANewFirstAddress) {
  const IPAddr a = *IPAddr::parse("192.0.2.1"), b = *IPAddr::parse("192.0.2.2");
  struct Case {
    std::string name;
    std::vector<IPAddr> before;
    Expected<std::vector<IPAddr>> found;
    std::vector<IPAddr> after;
    std::string error;
    std::vector<std::string> log;
  } cases[] = {
      {"first", {}, std::vector{a, b}, {a, b}, "", {"server vpn.example -> 192.0.2.1"}},
      {"same first address", {a}, std::vector{a, b}, {a, b}, "", {}},
      {"new first address",
       {a, b},
       std::vector{b, a},
       {b, a},
       "",
       {"server vpn.example -> 192.0.2.2"}},
      {"failure with nothing known",
       {},
       fail("lookup vpn.example: no such host"),
       {},
       "หาที่อยู่เซิร์ฟเวอร์ vpn.example ไม่พบ",
       {}},
      {"nothing found", {}, std::vector<IPAddr>{}, {}, "หาที่อยู่เซิร์ฟเวอร์ vpn.example ไม่พบ", {}},
      {"failure keeps the old addresses",
       {a},
       fail("lookup vpn.example: i/o timeout"),
       {a},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    Tunnel t(sys);
    t.server = "vpn.example";
    t.addrs = c.before;
    t.resolve = [&](const std::string& s) {
      EXPECT_EQ(s, "vpn.example");
      return c.found;
    };
    LogCapture log;
    auto r = t.doResolve();
    EXPECT_EQ(errText(r), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(t.addrs, c.after);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// A resolver would look the name up only to its first NUL, which names another server.
TEST(DoResolve, ANameWithANulFindsNothing) {
  FakeSystem sys;
  Tunnel t(sys);
  // 11 characters, the NUL and 5 more make 17; without the length the string would stop at
  // "vpn.example".
  t.server = std::string("vpn.example\0.evil", 17);
  bool asked = false;
  // This resolver would succeed, so the failure can only come from a check made before it is
  // asked.
  t.resolve = [&](const std::string&) -> Expected<std::vector<IPAddr>> {
    asked = true;
    return std::vector<IPAddr>{loopback};
  };
  auto r = t.doResolve();
  ASSERT_FALSE(r);
  // The message carries the name whole, with the NUL and what follows it.
  EXPECT_EQ(r.error().text(), "หาที่อยู่เซิร์ฟเวอร์ " + t.server + " ไม่พบ");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(t.addrs.empty());
}

TEST(LookupSystem, AsksForIPv4Only) {
  auto local = lookupSystem("localhost", 8s);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->front(), loopback);
  for (const auto& addr : *local) EXPECT_TRUE(addr.is4());

  EXPECT_EQ(lookupSystem("192.0.2.7", 8s), std::vector{*IPAddr::parse("192.0.2.7")});
  // An IPv6 literal has no IPv4 address to give, so it fails instead of returning an address of
  // the other family. The reason after the prefix is the resolver's.
  auto v6 = lookupSystem("::1", 8s);
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().text().starts_with("lookup ::1: ")) << v6.error().text();
}

}  // namespace
}  // namespace veltrune
