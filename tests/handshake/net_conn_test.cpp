/*
 * Checks NetConn against real loopback sockets: dialling and the wording of its errors, waits that
 * end at a deadline, and a close that wakes blocked waiters. Each test starts a Listener, which
 * binds without naming a port and reads the kernel's choice back, then dials that port. Nothing
 * here calls accept: the kernel completes the handshake for queued connections, so a dialled
 * connection is open but stays silent.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/engine/net_conn.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a port the kernel chose.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  uint16_t port;
};

const IPAddr loopback = IPAddr::v4(0x7f000001);

TEST(NetConn, DialConnectsOrReportsWhyNot) {
  Listener l;
  auto ok = NetConn::dial(loopback, l.port, 2s);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE((*ok)->isClosed());

  // The lambda's listener is closed on return, so nothing listens on the port any more and the
  // dial gets a refusal instead of running into its timeout.
  uint16_t freePort = [] {
    Listener gone;
    return gone.port;
  }();
  auto refused = NetConn::dial(loopback, freePort, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": Connection refused");

  auto v6 = NetConn::dial(*IPAddr::parse("::1"), l.port, 2s);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "dial tcp ::1:" + std::to_string(l.port) + ": not an IPv4 address");
}

TEST(NetConn, DialGivesUpAfterItsTimeout) {
  // A listener whose accept queue is full drops further connection requests unanswered.
  Listener l(0);
  std::vector<std::shared_ptr<NetConn>> filling;
  // Even with a backlog of 0 Linux queues a connection, so early dials may succeed. One timeout
  // within eight tries is enough.
  for (int i = 0; i < 8; ++i) {
    auto c = NetConn::dial(loopback, l.port, 200ms);
    if (!c) {
      EXPECT_TRUE(c.error().is(ErrorKind::Timeout)) << c.error().text();
      EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(l.port) + ": i/o timeout");
      return;
    }
    filling.push_back(*c);
  }
  FAIL() << "the listener kept accepting";
}

TEST(NetConn, WaitsEndAtTheDeadline) {
  Listener l;
  auto c = NetConn::dial(loopback, l.port, 2s);
  ASSERT_TRUE(c);
  (*c)->setDeadline(std::chrono::steady_clock::now() + 50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->waitReadable();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  (*c)->setDeadline(std::chrono::steady_clock::now() - 1s);
  // A deadline already in the past fails even this wait, although an idle socket has room to
  // write; the same wait succeeds once the deadline is cleared.
  EXPECT_FALSE((*c)->waitWritable());
  (*c)->setDeadline(std::nullopt);
  EXPECT_TRUE((*c)->waitWritable());
  // A cap ends the wait without an error, the deadline still applies after it.
  EXPECT_TRUE((*c)->waitReadable(10ms));
}

TEST(NetConn, CloseWakesEveryWaiterAtOnce) {
  Listener l;
  auto c = NetConn::dial(loopback, l.port, 2s);
  ASSERT_TRUE(c);
  // Fill the send buffer so that a writer has to wait too.
  std::vector<uint8_t> junk(1 << 16);
  // The loop ends when send fails, so it relies on a non-blocking descriptor.
  while (::send((*c)->fd(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
  }
  Result readWait, writeWait;
  std::thread reader([&] { readWait = (*c)->waitReadable(); });
  std::thread writer([&] { writeWait = (*c)->waitWritable(); });
  // Gives both threads time to block before the close.
  std::this_thread::sleep_for(50ms);
  (*c)->close();
  reader.join();
  writer.join();
  ASSERT_FALSE(readWait);
  ASSERT_FALSE(writeWait);
  EXPECT_TRUE(readWait.error().is(ErrorKind::Closed));
  EXPECT_TRUE(writeWait.error().is(ErrorKind::Closed));
  EXPECT_TRUE((*c)->isClosed());
  EXPECT_FALSE((*c)->waitReadable());  // and every later wait
}

}  // namespace
}  // namespace veltrune
