// The TLS stream under its real load: one thread reading and one writing at the same time, and
// a close from a third thread. Build with -DVELTRUNE_SANITIZE=thread to check it for races.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "service/engine/tls_stream.h"
#include "tests/handshake/tls_echo_peer.h"
#include "tests/support/test_certs.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::TlsEchoPeer;

const IPAddr loopback = IPAddr::v4(0x7f000001);

// Makes a byte depend on its position in the stream, so lost, repeated or swapped data shows up as
// a mismatch. With a 64-bit size_t, positions 0, 1 and 2 give 0, 187 and 119.
uint8_t patternByte(std::size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::TestCerts::get();
    ASSERT_TRUE(certs) << certs.error().text();
    certs->trustTestCA();
    certs_ = *certs;
  }

  std::string cert() const { return certs_->certFile("server"); }
  std::string key() const { return certs_->keyFile("server"); }

  // The deadline set here covers the TLS handshake and is cleared afterwards, so it cannot cut
  // short the long or blocked reads of the tests. On failure this returns null after recording
  // why, and callers assert on the result.
  std::unique_ptr<TlsStream> connect(uint16_t port, const std::string& name = "127.0.0.1") {
    auto net = NetConn::dial(loopback, port, 5s);
    EXPECT_TRUE(net);
    if (!net) return nullptr;
    (*net)->setDeadline(std::chrono::steady_clock::now() + 10s);
    auto tls = TlsStream::connect(*net, TlsConfig{.serverName = name});
    EXPECT_TRUE(tls) << tls.error().text();
    if (!tls) return nullptr;
    (*net)->setDeadline(std::nullopt);
    return std::move(*tls);
  }

  std::optional<testing::TestCerts> certs_;
};

// Both directions have to move together: the peer writes each piece back before it reads more, so
// without a reader the buffers would fill and the writer would stall.
TEST_F(TlsStreamTest, ConcurrentReaderAndWriterCarryEveryByte) {
  TlsEchoPeer peer(cert(), key(), TlsEchoPeer::Mode::Echo);
  auto tls = connect(peer.port());
  ASSERT_TRUE(tls);
  constexpr std::size_t total = 48 << 20;

  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<uint8_t> chunk(70000);
    for (std::size_t sent = 0; sent < total;) {
      // Sizes run from 1 to 70000, capped by what is left. Those above 16384 do not fit in one TLS
      // record and have to be split.
      std::size_t n = std::min<std::size_t>(1 + rng() % chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i);
      ASSERT_TRUE(tls->write(std::span(chunk).first(n)));
      sent += n;
    }
  });
  std::size_t received = 0;
  std::size_t mismatches = 0;
  std::vector<uint8_t> buf(50000);
  while (received < total) {
    auto n = tls->read(buf);
    ASSERT_TRUE(n) << n.error().text() << " after " << received;
    // Each comparison adds 0 or 1. A read may return less than the buffer holds, so the expected
    // byte is worked out from the running total.
    for (std::size_t i = 0; i < *n; ++i) mismatches += buf[i] != patternByte(received + i);
    received += *n;
  }
  writer.join();
  EXPECT_EQ(received, total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(peer.keyUpdates(), 10);
}

TEST_F(TlsStreamTest, CloseWakesTheBlockedReaderAndWriterAtOnce) {
  TlsEchoPeer peer(cert(), key(), TlsEchoPeer::Mode::Stall);
  auto tls = connect(peer.port());
  ASSERT_TRUE(tls);
  // The peer reads nothing, so the writer soon waits for room, and the reader for data.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    for (;;) {
      if (auto r = tls->write(chunk); !r) return r.error();
    }
  });
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      if (auto n = tls->read(buf); !n) return n.error();
    }
  });
  // Still running after 300 ms means that both threads are blocked, so the close has something to
  // wake. The reader needs no further wait of its own.
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);

  std::thread([&] { tls->close(); }).join();
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(writer.get().is(ErrorKind::Closed));
  EXPECT_TRUE(reader.get().is(ErrorKind::Closed));
}

TEST_F(TlsStreamTest, ServerNameIsSentOnlyForHostNames) {
  for (std::string name : {"vpn.test.veltrune", "127.0.0.1"}) {
    TlsEchoPeer peer(cert(), key(), TlsEchoPeer::Mode::Echo);
    auto tls = connect(peer.port(), name);
    ASSERT_TRUE(tls) << name;
    tls->close();
    // The name is written on the peer's thread and may be read only after this wait.
    peer.waitDone();
    // The server name extension carries host names, not address literals, so for the address the
    // peer must see none.
    EXPECT_EQ(peer.sni(), name == "127.0.0.1" ? "" : name);
  }
}

}  // namespace
}  // namespace veltrune
