// One connection attempt: resolve the server, reach one of its addresses, secure the
// connection, ask to upgrade it to the tunnel protocol and receive the session configuration.
//
// Runs on the tunnel's run thread (or the probe's main thread). The TCP connection is
// registered as the tunnel's live connection (under the tunnel's mu, through setLive) as soon
// as it exists, so that Stop, Detach and DropConnection on other threads can close it and
// abort a handshake that is waiting; every wait here also ends at the handshake deadline.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>

#include "common/buildinfo.h"
#include "common/scope_exit.h"
#include "common/secure_wipe.h"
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

std::size_t base64Size(std::size_t n) { return 4 * ((n + 2) / 3); }

// Appends the Base64 form of data to out, encoded in place (no buffer of its own).
void appendBase64(std::string& out, std::string_view data) {
  std::size_t at = out.size();
  out.resize(at + base64Size(data.size()));
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(at + static_cast<std::size_t>(n));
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
  // A resolver looks a name up only to its first NUL, which would find another server: such
  // a name finds nothing.
  const bool wholeName = server.find('\0') == std::string::npos;
  auto found = wholeName ? resolve(server) : Expected<std::vector<IPAddr>>{};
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

void Tunnel::upgradeRequest(std::string& out) {
  // Everything around the credential is no secret and is built the ordinary way.
  const std::string head = fmt::format(
      "GET /connect/v1/tunnel HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Upgrade: veltrune/1\r\n"
      "Connection: Upgrade\r\n"
      "Authorization: ",
      server);
  const std::string tail = fmt::format(
      "\r\n"
      "X-VT-Client: Veltrune/{} ({})\r\n"
      "X-VT-Device: {}\r\n"
      "User-Agent: Veltrune/{}\r\n"
      "\r\n",
      build::version, sys_.OSDescription(), sys_.DeviceID(), build::version);

  // The credential goes straight into a buffer of the request's final size, so that no
  // copy of the password or the token is left in a buffer that grew or that is not wiped.
  if (!token.empty()) {
    out.reserve(head.size() + 7 + token.size() + tail.size());
    out.append(head).append("Bearer ").append(token).append(tail);
    return;
  }
  std::string plain;
  WipeOnExit wipePlain(plain);
  plain.reserve(user.size() + 1 + pass.size());
  // From a pointer: appending a range of another byte type goes through a temporary copy.
  plain.append(user).append(":").append(reinterpret_cast<const char*>(pass.data()), pass.size());
  out.reserve(head.size() + 6 + base64Size(plain.size()) + tail.size());
  out.append(head).append("Basic ");
  appendBase64(out, plain);
  out.append(tail);
}

Tunnel::Attempt Tunnel::open(OneShot& stopping) {
  auto result = [](OpenOutcome outcome, std::string message) {
    return Attempt{.c = nullptr, .outcome = outcome, .message = std::move(message)};
  };

  std::shared_ptr<NetConn> tcp;
  for (const auto& addr : addrs) {
    if (stopping.isSet()) return result(openFatal, "");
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
  setLive(tcp);
  ScopeExit registration([this, tcp] {
    setLive(nullptr);
    tcp->close();
  });
  if (stopping.isSet()) return result(openFatal, "");

  tcp->setDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto tls = TlsStream::connect(tcp, tlsConfig(server));
  if (!tls) {
    Logf("tls: {}", tls.error());
    return result(openRetry,
                  tls.error().is(ErrorKind::Certificate) ? msgBadCertificate : msgUnreachable);
  }
  auto c = std::make_unique<conn>(std::move(*tls));

  bool bearer = !token.empty();
  std::string request;
  WipeOnExit wipeRequest(request);
  upgradeRequest(request);
  auto written =
      c->c->write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  secureWipe(request);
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
  registration.dismiss();
  return Attempt{.c = std::move(c), .outcome = openOK, .message = ""};
}

}  // namespace veltrune
