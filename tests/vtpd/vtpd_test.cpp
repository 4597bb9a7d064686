// The reference server seen from a plain OpenSSL client on loopback: the upgrade and the
// Config, refusals in every body form, and control commands reaching a live session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"
#include "vtp/vtp.h"

namespace {

using nlohmann::json;
using veltrune::Expected;
using veltrune::testing::TestCerts;
using veltrune::testing::VtpdProcess;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every 3 input bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a terminating
// NUL that its return value does not count. For the 7 bytes of "bob:pw1" the buffer is 4 * 3 + 1 =
// 13, and the resize to 12 drops the NUL.
std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  return out;
}

// A test compares the request recorded by the server with this text byte for byte, so it has to be
// sent exactly as built here. The empty line at the end closes the headers.
std::string upgradeRequest(const std::string& authorization) {
  return "GET /connect/v1/tunnel HTTP/1.1\r\nHost: vpn.test.veltrune\r\nUpgrade: veltrune/1\r\n"
         "Connection: Upgrade\r\nAuthorization: " +
         authorization +
         "\r\nX-VT-Client: Veltrune/1.0.0 (test)\r\nX-VT-Device: dev-1\r\n"
         "User-Agent: Veltrune/1.0.0\r\n\r\n";
}

// A blocking TLS client that verifies the server against the test CA, as the real client does.
class Client final : public veltrune::Reader {
 public:
  // The constructor is private, so make_unique cannot be used. On a failed return the destructor
  // releases whatever was set up so far; SSL_free and SSL_CTX_free accept null.
  static Expected<std::unique_ptr<Client>> connect(uint16_t port, const TestCerts& certs) {
    auto c = std::unique_ptr<Client>(new Client);
    c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return veltrune::fail("connect failed");
    }
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    // A peer that drops the connection without a TLS close alert then reads as an end of stream.
    // Otherwise OpenSSL 3 reports a protocol error, and read() would give a failure where the
    // tests expect Eof.
    SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(c->ctx_, certs.caFile().c_str(), nullptr);
    // The SSL object takes its settings from the context when it is created, so the options,
    // verify mode and CA have to be in place by now.
    c->ssl_ = SSL_new(c->ctx_);
    // The connection goes to a loopback address, so the name has to be given twice: here as SNI
    // for the server, and below as the name that the certificate must match.
    SSL_set_tlsext_host_name(c->ssl_, "vpn.test.veltrune");
    SSL_set1_host(c->ssl_, "vpn.test.veltrune");
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) return veltrune::fail("tls handshake failed");
    return c;
  }
  ~Client() override {
    // SSL_set_fd leaves the descriptor in the caller's hands, so freeing the SSL object does not
    // close it. It is closed last, once nothing uses it.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  Expected<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    // SSL_get_error also looks at the thread's error queue, so it must run before the queue is
    // cleared. Clearing it afterwards keeps old entries from distorting the result of a later
    // call.
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    // A connection reset by the peer can arrive as a syscall error, so it counts as the end of the
    // stream just like a proper TLS close.
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
      return std::unexpected(veltrune::eofError());
    }
    // The 10-second receive timeout ends up here as a want-read error, so a silent server is not
    // mistaken for one that closed.
    return veltrune::fail("tls read failed");
  }
  // ASSERT_EQ needs a function that returns void, and a failure leaves just this function, not the
  // test. Without partial-write mode SSL_write_ex succeeds only when everything was written, so n
  // needs no check.
  void write(std::span<const uint8_t> b) {
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, b.data(), b.size(), &n), 1);
  }
  void write(std::string_view s) { write(bytesOf(s)); }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // Reads the status line and headers, and for a refusal the body, however it is delimited.
  Expected<Response> response() {
    Response r;
    auto status = br.readLine(8192);
    if (!status) return std::unexpected(status.error());
    // In "HTTP/1.1 503 ..." the status is the three characters from offset 9.
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto h = br.readLine(8192);
      if (!h) return std::unexpected(h.error());
      // Cuts the line at the carriage return. The empty line that ends the headers becomes an
      // empty string and leaves the loop.
      std::string line = h->substr(0, h->find('\r'));
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
      // Skips the colon and one space, so a header has to be written as "Name: value".
      r.headers[name] = line.substr(colon + 2);
    }
    // What follows a 101 is vtp frames. They must stay unread in br, which frame() shares, because
    // bytes already buffered behind the headers would otherwise be lost.
    if (r.status == 101) return r;
    if (r.headers.contains("content-length")) {
      r.body.resize(std::stoul(r.headers["content-length"]));
      if (auto x = br.readFull({reinterpret_cast<uint8_t*>(r.body.data()), r.body.size()}); !x) {
        return std::unexpected(x.error());
      }
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        auto size = br.readLine(100);
        if (!size) return std::unexpected(size.error());
        // The size is hexadecimal, and stoul stops at the carriage return. A 26-byte body sent as
        // one chunk is announced as 1a, and 28 bytes are read, since a CRLF follows the data.
        std::size_t n = std::stoul(*size, nullptr, 16);
        std::string chunk(n + 2, '\0');
        if (auto x = br.readFull({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()}); !x) {
          return std::unexpected(x.error());
        }
        // The final chunk has size 0. Its CRLF has been read by now as well, so the whole body is
        // consumed.
        if (n == 0) break;
        r.body += chunk.substr(0, n);
      }
    } else {
      uint8_t b[512];
      // With neither header the body lasts until the connection ends, so a failed read is the
      // normal way out of this loop.
      for (;;) {
        auto n = br.read(b);
        if (!n) break;
        r.body.append(reinterpret_cast<char*>(b), *n);
      }
    }
    return r;
  }

  // The returned payload points into the member buffer and holds until the next frame() call. A
  // test that needs it longer has to copy it.
  Expected<vtp::Frame> frame() { return vtp::ReadFrame(br, payload); }

  // The reader refers back to this very object and pulls its bytes through read(). A Client must
  // therefore stay at one address, which is why it is passed around by unique_ptr.
  veltrune::BufferedReader br{*this};
  std::vector<uint8_t> payload = std::vector<uint8_t>(vtp::MaxPayload);

 private:
  Client() = default;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class VtpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCerts::get();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use certs_
    // without checking it.
    ASSERT_TRUE(c) << c.error().text();
    certs_.emplace(*c);
  }

  std::unique_ptr<VtpdProcess> startServer(std::vector<std::string> args) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed start
    // gives null, so the caller has to assert the pointer before using it.
    auto s = VtpdProcess::start({.args = std::move(args)});
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Connects and logs in; returns the client positioned after the 101 answer.
  std::unique_ptr<Client> login(VtpdProcess& srv, const std::string& authorization) {
    auto c = Client::connect(srv.port(), *certs_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    (*c)->write(upgradeRequest(authorization));
    auto r = (*c)->response();
    EXPECT_TRUE(r) << r.error().text();
    // After a failed read this compares 0 with 101, so the check fails without touching a missing
    // response. A client is still returned in that case.
    EXPECT_EQ(r ? r->status : 0, 101);
    return std::move(*c);
  }

  vtp::Config readConfig(Client& c) {
    auto f = c.frame();
    EXPECT_TRUE(f) << f.error().text();
    // A missing or unreadable Config has already been recorded as a failure; the empty one lets
    // the caller's comparisons go on.
    if (!f) return {};
    EXPECT_EQ(f->type, vtp::FrameConfig);
    auto cfg = vtp::ParseConfig(f->payload);
    EXPECT_TRUE(cfg);
    return cfg.value_or(vtp::Config{});
  }

  std::optional<TestCerts> certs_;
};

TEST_F(VtpdTest, UpgradeGivesTheConfigAndTheTokenLogsInAgain) {
  auto srv = startServer({"--routes", "10.0.0.0/8,192.168.1.0/24", "--dns", "", "--keepalive", "5",
                          "--timeout", "30", "--mtu", "1380", "--server-name", "lab-1"});
  ASSERT_TRUE(srv);
  std::string basic = "Basic " + base64("alice:secret");
  auto c = login(*srv, basic);
  ASSERT_TRUE(c);
  auto cfg = readConfig(*c);
  EXPECT_EQ(cfg.user, "alice");
  EXPECT_EQ(cfg.ip, "10.77.0.2");
  EXPECT_EQ(cfg.prefix, 24);
  EXPECT_EQ(cfg.gateway, "10.77.0.1");
  // The empty --dns argument arrives as a list that is present and empty, which differs from no
  // list at all.
  EXPECT_TRUE(cfg.dns.present);
  EXPECT_TRUE(cfg.dns.items.empty());
  EXPECT_EQ(cfg.routes.items, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_EQ(cfg.mtu, 1380);
  EXPECT_EQ(cfg.keepalive, 5);
  EXPECT_EQ(cfg.timeout, 30);
  EXPECT_EQ(cfg.server, "lab-1");
  EXPECT_EQ(cfg.session.size(), 32u);
  // Just one request has been sent so far, and the server must have kept it unchanged.
  EXPECT_EQ(srv->request(1), upgradeRequest(basic));

  // A ping is answered; the goodbye is recorded and logged.
  c->write(vtp::BuildFrame(vtp::FramePing, bytesOf("xyz")));
  auto pong = c->frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, vtp::FramePong);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "xyz");
  c->write(vtp::GoodbyeFrame());
  // The write returns before the server has handled the frame, so the test waits for the goodbye
  // to be counted before it asks for lastBye.
  EXPECT_EQ(srv->command("wait-frames type=bye")["ok"], true);
  EXPECT_EQ(srv->command("stats")["lastBye"]["reason"], "logout");
  EXPECT_TRUE(srv->waitLog(R"(goodbye from the client: "{\"reason\":\"logout\"}")"));
  c.reset();

  // The token brings back the same session and address, until tokens are refused.
  auto again = login(*srv, "Bearer " + cfg.session);
  ASSERT_TRUE(again);
  auto cfg2 = readConfig(*again);
  EXPECT_EQ(cfg2.session, cfg.session);
  EXPECT_EQ(cfg2.ip, cfg.ip);
  // The same token was accepted a moment ago, so the 401 with code "token" below comes from this
  // command and not from a bad token.
  EXPECT_EQ(srv->command("refuse-tokens")["ok"], true);
  auto refused = Client::connect(srv->port(), *certs_);
  ASSERT_TRUE(refused);
  (*refused)->write(upgradeRequest("Bearer " + cfg.session));
  auto r = (*refused)->response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(vtp::ParseError(bytesOf(r->body))->code, "token");
}

TEST_F(VtpdTest, RefusalsInEveryBodyForm) {
  // Started directly because startServer passes on arguments alone, and this test needs a second
  // user.
  auto started = VtpdProcess::start({.users = {"alice:secret", "bob:pw1"}, .args = {}});
  ASSERT_TRUE(started) << started.error().text();
  auto& srv = *started;
  ASSERT_TRUE(srv);
  std::string basic = "Basic " + base64("alice:secret");
  struct Case {
    std::string command;  // "" for none: a wrong password
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"", "Basic " + base64("alice:wrong"), 401,
       R"({"code":"auth","error":"ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง"})"},
      {"refuse status=503 code=full error=เต็ม retryAfter=30", basic, 503,
       R"({"code":"full","error":"เต็ม","retryAfter":30})"},
      {"refuse status=503 code=busy framing=chunked", basic, 503, R"({"code":"busy","error":""})"},
      {"refuse status=429 code=slow framing=close", basic, 429, R"({"code":"slow","error":""})"},
      {"refuse status=500 body=<html>oops</html>", basic, 500, "<html>oops</html>"},
      {"refuse status=403 body= framing=close", basic, 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    // The wrong-password case gives no command. It comes first, before a refusal is set, so its
    // 401 is the server's own answer to the credentials.
    if (!tc.command.empty()) {
      ASSERT_EQ(srv->command(tc.command)["ok"], true);
    }
    auto c = Client::connect(srv->port(), *certs_);
    ASSERT_TRUE(c);
    (*c)->write(upgradeRequest(tc.authorization));
    auto r = (*c)->response();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, tc.status);
    // The length, chunked and close framings must all give exactly the body's bytes, including a
    // body that is not JSON and an empty one.
    EXPECT_EQ(r->body, tc.body);
  }

  // A limited refusal lets the next attempt in.
  ASSERT_EQ(srv->command("refuse status=503 count=1")["ok"], true);
  auto first = Client::connect(srv->port(), *certs_);
  ASSERT_TRUE(first);
  (*first)->write(upgradeRequest(basic));
  EXPECT_EQ((*first)->response()->status, 503);
  // bob's credential ends in Base64 padding.
  auto second = login(*srv, "Basic " + base64("bob:pw1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(readConfig(*second).user, "bob");
}

TEST_F(VtpdTest, FirstFrameScenarios) {
  auto srv = startServer({"--scenario", "ping-first"});
  ASSERT_TRUE(srv);
  std::string basic = "Basic " + base64("alice:secret");
  auto c = login(*srv, basic);
  ASSERT_TRUE(c);
  // login() stops right after the 101 answer, so this is the very first frame: a ping where a
  // Config would normally come.
  auto f = c->frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FramePing);

  ASSERT_EQ(srv->command("scenario name=bad-config")["ok"], true);
  // The scenario applies to the new login. The earlier client is destroyed once the new one has
  // been assigned.
  c = login(*srv, basic);
  ASSERT_TRUE(c);
  f = c->frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FrameConfig);
  // The frame itself is intact and has the Config type; it is the body that does not parse.
  EXPECT_FALSE(vtp::ParseConfig(f->payload));

  // Silent: the request is read and held without an answer.
  ASSERT_EQ(srv->command("scenario name=silent")["ok"], true);
  auto held = Client::connect(srv->port(), *certs_);
  ASSERT_TRUE(held);
  (*held)->write(upgradeRequest(basic));
  // This is the third request after the two logins above. Waiting for it makes sure that the
  // server has read it before the log and status are checked.
  EXPECT_EQ(srv->command("wait-request count=3")["ok"], true);
  EXPECT_TRUE(srv->waitLog("holding the request without an answer"));
  // The two completed logins make two sessions; the held request adds none.
  EXPECT_EQ(srv->command("status")["sessions"], 2);
}

// 20-byte IPv4 header + 8-byte ICMP echo request + 4 bytes of data, src 10.77.0.2 -> dst.
std::vector<uint8_t> echoRequest(uint8_t dstLast) {
  // The total length 32 is 20 + 8 + 4. Both checksum fields are zero, so the valid checksums in
  // the reply have to be computed by the server.
  std::vector<uint8_t> p = {0x45, 0,  0,    32,   0x12, 0x34, 0,   0,   64,      1,  0,
                            0,    10, 77,   0,    2,    10,   77,  0,   dstLast, 8,  0,
                            0,    0,  0xbe, 0xef, 0,    1,    'p', 'i', 'n',     'g'};
  return p;
}

// Adds up 16-bit big-endian words, folds the carries back in and inverts the sum. Data that
// already holds its correct checksum folds to 0xffff, for example 0x1fffe to 0xfffe + 1, so the
// result is 0. A last odd byte is not counted; the spans of 20 and 12 bytes used here have none.
uint16_t checksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) sum += d[i] << 8 | d[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST_F(VtpdTest, ControlCommandsReachTheSession) {
  auto srv = startServer({"--routes", "0.0.0.0/0"});
  ASSERT_TRUE(srv);
  auto c = login(*srv, "Basic " + base64("alice:secret"));
  ASSERT_TRUE(c);
  auto cfg = readConfig(*c);
  // Having read the Config shows the client's side alone. The commands below act on the session,
  // so the test first waits for the server to report it.
  ASSERT_EQ(srv->command("wait-session")["ok"], true);

  // Ping: the client's pong is counted.
  ASSERT_EQ(srv->command("ping hex=010203")["ok"], true);
  auto f = c->frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, vtp::FramePing);
  EXPECT_EQ(std::vector<uint8_t>(f->payload.begin(), f->payload.end()),
            (std::vector<uint8_t>{1, 2, 3}));
  c->write(vtp::BuildPong(f->payload));
  EXPECT_EQ(srv->command("wait-frames type=pong")["ok"], true);

  // A new Config changes only what was asked.
  ASSERT_EQ(srv->command(R"({"cmd":"config","routes":["10.9.0.0/16"],"dns":null})")["ok"], true);
  auto cfg2 = readConfig(*c);
  EXPECT_EQ(cfg2.routes.items, std::vector<std::string>{"10.9.0.0/16"});
  // The null in the command arrives as a list that is not present, while the keys left out of it,
  // such as ip, keep their values.
  EXPECT_FALSE(cfg2.dns.present);
  EXPECT_EQ(cfg2.ip, cfg.ip);
  EXPECT_EQ(cfg2.session, cfg.session);

  // The ICMP responder answers the gateway with valid checksums and ignores other hosts.
  c->write(vtp::BuildFrame(vtp::FrameData, echoRequest(9)));
  c->write(vtp::BuildFrame(vtp::FrameData, echoRequest(1)));
  f = c->frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->type, vtp::FrameData);
  // Copied because the next frame() call overwrites the client's payload buffer.
  std::vector<uint8_t> reply(f->payload.begin(), f->payload.end());
  ASSERT_EQ(reply.size(), 32u);
  // Bytes 12 to 15 are the source and 16 to 19 the destination; the reply has the two swapped.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 20),
            (std::vector<uint8_t>{10, 77, 0, 1, 10, 77, 0, 2}));
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(checksum(std::span(reply).first(20)), 0);
  // The ICMP checksum covers the ICMP header and its data, here the last 12 bytes, and not the IP
  // header.
  EXPECT_EQ(checksum(std::span(reply).subspan(20)), 0);
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "ping");
  auto stats = srv->command("stats");
  EXPECT_EQ(stats["sinkStats"]["answered"], 1);
  EXPECT_EQ(stats["sinkStats"]["ignored"], 1);

  // Echo mode sends every packet back as it came.
  ASSERT_EQ(srv->command("sink name=echo")["ok"], true);
  c->write(vtp::BuildFrame(vtp::FrameData, echoRequest(9)));
  f = c->frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::vector<uint8_t>(f->payload.begin(), f->payload.end()), echoRequest(9));

  // The server's goodbye, then an abrupt close.
  ASSERT_EQ(srv->command("bye reconnect=true message=ปิดปรับปรุง")["ok"], true);
  f = c->frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->type, vtp::FrameBye);
  auto bye = vtp::ParseBye(f->payload);
  ASSERT_TRUE(bye);
  EXPECT_TRUE(bye->reconnect);
  EXPECT_EQ(bye->message, "ปิดปรับปรุง");
  ASSERT_EQ(srv->command("close")["ok"], true);
  f = c->frame();
  ASSERT_FALSE(f);
  // Nothing more may arrive between the goodbye and the close, and the close has to read as the
  // end of the stream, not as a TLS failure.
  EXPECT_TRUE(f.error().is(veltrune::ErrorKind::Eof));
  EXPECT_EQ(srv->command("wait-closed")["ok"], true);
}

}  // namespace
