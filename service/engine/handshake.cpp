// One connection attempt: resolve the server, reach one of its addresses, secure the
// connection, ask to upgrade it to the tunnel protocol and receive the session configuration.
//
// Runs on the tunnel's run thread (or the probe's main thread). The TCP connection is
// registered as the tunnel's live connection (under the tunnel's mu, through setLive) as soon
// as it exists, so that Stop, Detach and DropConnection on other threads can close it and
// abort a handshake that is waiting; every wait here also ends at the handshake deadline.
#include <openssl/evp.h>

#include <string>

#include "common/buildinfo.h"
#include "service/engine/conn.h"
#include "service/engine/hooks.h"
#include "service/engine/http_response.h"
#include "service/engine/tunnel.h"
#include "service/log/log.h"
#include "service/net/system_lookup.h"

namespace veltrune {

namespace {

constexpr const char* msgUnreachable = "ติดต่อเซิร์ฟเวอร์ไม่ได้";
constexpr const char* msgBadCertificate = "ใบรับรองของเซิร์ฟเวอร์ไม่ถูกต้อง";
constexpr const char* msgSendFailed = "ส่งข้อมูลไปยังเซิร์ฟเวอร์ไม่สำเร็จ";
constexpr const char* msgBadAnswer = "เซิร์ฟเวอร์ตอบกลับไม่ถูกต้อง";
constexpr const char* msgUnavailable = "เซิร์ฟเวอร์ไม่พร้อมใช้งาน";

// The most of a refusal's body that is read.
constexpr std::size_t maxRefusalBody = 8192;

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

OpenOutcome refusalOutcome(int status, const std::string& code, bool tokenPresented) {
  switch (status) {
    case 401:
      return tokenPresented ? openTokenRefused : openFatal;
    case 403:
    case 426:
    case 429:
      return openFatal;
    case 503:
      return code == "full" ? openFatal : openRetry;
    default:
      return openRetry;
  }
}

}  // namespace

Expected<std::vector<IPAddr>> defaultResolve(const std::string& server) {
  return lookupSystem(server, std::chrono::seconds(8));
}

Expected<std::shared_ptr<NetConn>> defaultDialTCP(const IPAddr& addr) {
  return NetConn::dial(addr, 443, std::chrono::seconds(10));
}

TlsConfig defaultTlsConfig(const std::string& server) {
  return TlsConfig{.serverName = server, .minTls12 = true};
}

Result Tunnel::doResolve() {
  auto found = resolve(server);
  if (found && !found->empty()) {
    if (addrs.empty() || addrs.front() != found->front()) {
      Logf("server {} -> {}", server, found->front().text());
    }
    addrs = std::move(*found);
    return {};
  }
  if (addrs.empty()) return fail("หาที่อยู่เซิร์ฟเวอร์ " + server + " ไม่พบ");
  return {};
}

Tunnel::Attempt Tunnel::open(OneShot& stop) {
  auto result = [](OpenOutcome outcome, std::string message) {
    return Attempt{.c = nullptr, .outcome = outcome, .message = std::move(message)};
  };

  std::shared_ptr<NetConn> tcp;
  for (const auto& addr : addrs) {
    if (stop.isSet()) return result(openFatal, "");
    sys_.EnsureHostRoute(addr);
    auto dialed = dialTCP(addr);
    if (dialed) {
      tcp = std::move(*dialed);
      break;
    }
    Logf("connect {}: {}", addr.text(), dialed.error());
  }
  if (!tcp) return result(openRetry, msgUnreachable);

  // Until the attempt succeeds, leaving this function unregisters and closes the connection.
  struct LiveGuard {
    Tunnel& t;
    std::shared_ptr<NetConn> tcp;
    bool keep = false;
    ~LiveGuard() {
      if (keep) return;
      t.setLive(nullptr);
      tcp->close();
    }
  } live{*this, tcp};
  setLive(tcp);
  if (stop.isSet()) return result(openFatal, "");

  tcp->setDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto tls = TlsStream::connect(tcp, tlsConfig(server));
  if (!tls) {
    Logf("tls: {}", tls.error());
    return result(openRetry,
                  tls.error().is(ErrorKind::Certificate) ? msgBadCertificate : msgUnreachable);
  }
  auto c = std::make_unique<conn>(std::move(*tls));

  bool bearer = !token.empty();
  std::string credential;
  if (bearer) {
    credential = "Bearer " + token;
  } else {
    std::string plain = user + ":";
    plain.append(pass.begin(), pass.end());
    credential = "Basic " + base64(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  std::string request =
      "GET /connect/v1/tunnel HTTP/1.1\r\n"
      "Host: " +
      server +
      "\r\n"
      "Upgrade: veltrune/1\r\n"
      "Connection: Upgrade\r\n"
      "Authorization: " +
      credential +
      "\r\n"
      "X-VT-Client: Veltrune/" +
      std::string(build::version) + " (" + sys_.OSDescription() +
      ")\r\n"
      "X-VT-Device: " +
      sys_.DeviceID() +
      "\r\n"
      "User-Agent: Veltrune/" +
      std::string(build::version) +
      "\r\n"
      "\r\n";
  auto written =
      c->c->write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  OPENSSL_cleanse(request.data(), request.size());
  OPENSSL_cleanse(credential.data(), credential.size());
  if (!written) return result(openRetry, msgSendFailed);

  auto head = readResponseHead(c->br);
  if (!head) {
    Logf("open: {}", head.error());
    return result(openRetry, msgBadAnswer);
  }
  if (head->status != 101) {
    std::string body = readResponseBody(c->br, *head, maxRefusalBody);
    auto refusal =
        vtp::ParseError(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    std::string code = refusal ? refusal->code : "";
    std::string message = refusal && !refusal->error.empty() ? refusal->error : msgUnavailable;
    Logf("open: HTTP {} code={}", head->status, code);
    return result(refusalOutcome(head->status, code, bearer), message);
  }

  std::vector<uint8_t> payload(vtp::MaxPayload);
  auto frame = vtp::ReadFrame(c->br, payload);
  if (!frame || frame->type != vtp::FrameConfig) return result(openRetry, msgBadAnswer);
  auto cfg = vtp::ParseConfig(frame->payload);
  if (!cfg) return result(openRetry, msgBadAnswer);
  c->cfg = std::move(*cfg);

  tcp->setDeadline(std::nullopt);
  live.keep = true;
  return Attempt{.c = std::move(c), .outcome = openOK, .message = ""};
}

}  // namespace veltrune
