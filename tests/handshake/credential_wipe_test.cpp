// The credential of the upgrade request leaves no copy behind in freed memory: the request is
// sent, and every buffer that held the password or the token is wiped before it is released.
// Long secrets make the buffers of a formatting step grow onto the heap, where a copy that is
// not wiped would show.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "service/engine/tunnel.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/fake_system.h"
#include "tests/support/freed_heap_scan.h"
#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

// A printable secret of n bytes that no other text of the test contains.
std::string secret(std::size_t n, char seed) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[(i * 7 + seed + i / 62) % 62];
  return s;
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// 32 bytes from the middle of text.
std::string middle(const std::string& text) { return text.substr(text.size() / 2, 32); }

TEST(CredentialWipe, NoFreedBufferHoldsThePasswordOrTheToken) {
  auto certs = testing::TestCerts::get();
  ASSERT_TRUE(certs) << certs.error().text();
  certs->trustTestCA();
  const std::string password = secret(1500, 'p');
  const std::string token = secret(1500, 't');
  auto srv = testing::VtpdProcess::start({.users = {"alice:" + password}, .args = {}});
  ASSERT_TRUE(srv) << srv.error().text();
  const uint16_t port = (*srv)->port();

  struct Case {
    std::string token;  // empty: the password is the credential
    OpenOutcome outcome;
    std::string credential;
    std::vector<std::string> needles;
  } cases[] = {
      {"",
       openOK,
       "Basic " + base64("alice:" + password),
       {middle(password), middle(base64("alice:" + password))}},
      {token, openTokenRefused, "Bearer " + token, {middle(token)}},
  };
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.empty() ? "password" : "token");
    testing::FakeSystem sys;
    Tunnel t(sys);
    t.server = "vpn.test.veltrune";
    t.user = "alice";
    t.pass.assign(password.begin(), password.end());
    t.token = c.token;
    t.addrs = {IPAddr::v4(0x7f000001)};
    t.dialTCP = [port](const IPAddr& a) { return NetConn::dial(a, port, 2s); };
    OneShot stop;

    Tunnel::Attempt a;
    int finds;
    {
      testing::FreedHeapScan scan(c.needles);
      a = t.open(stop);
      finds = scan.finds();
    }
    EXPECT_EQ(a.outcome, c.outcome) << a.message;
    EXPECT_EQ(finds, 0);
    // The credential did go out whole (so the scan looked for what was really sent).
    auto request = (*srv)->request(++requests);
    ASSERT_TRUE(request);
    EXPECT_NE(request->find("Authorization: " + c.credential + "\r\n"), std::string::npos);
    if (a.c) a.c->kill();
  }
}

}  // namespace
}  // namespace veltrune
