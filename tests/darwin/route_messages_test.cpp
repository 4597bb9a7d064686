/*
 * Checks which routing messages count as a network change, first through the classifier alone,
 * then through the reader loop running on its own thread. A datagram socket pair takes the place
 * of the routing socket, a pipe carries the stop signal, and a queue hands the reader's posts back
 * to the test thread.
 */
#include "service/net/darwin/route_messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/sync.h"

namespace veltrune {
namespace {

// Size must be at least 3, because the version byte at offset 2 is written unconditionally. A
// 3-byte message ends just before the type byte.
std::vector<uint8_t> message(uint8_t type, std::size_t size = 92) {
  std::vector<uint8_t> m(size, 0);
  m[0] = static_cast<uint8_t>(size);
  m[2] = 5;  // version
  if (size > 3) m[3] = type;
  return m;
}

TEST(RoutingMessages, OnlyRouteAddressAndInterfaceChangesPass) {
  for (int type = 0; type < 256; ++type) {
    bool want = type == 1 || type == 2 || type == 12 || type == 13 || type == 14;
    EXPECT_EQ(isNetworkChangeMessage(message(static_cast<uint8_t>(type))), want) << type;
  }
  EXPECT_TRUE(isNetworkChangeMessage(message(1, 4)));
  auto shortOne = message(0, 3);
  EXPECT_FALSE(isNetworkChangeMessage(shortOne));
  EXPECT_FALSE(isNetworkChangeMessage({}));
}

TEST(RoutingMessages, ReaderPostsPerPassingMessageUntilStopped) {
  int fds[2], stop[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  ASSERT_EQ(::pipe(stop), 0);
  BoundedQueue<int> posts(64);
  std::thread reader([&] { readRoutingMessages(fds[0], stop[0], [&] { posts.tryPush(1); }); });

  for (auto m : {message(1), message(3), message(12), message(0, 3), message(14), message(7)}) {
    ASSERT_EQ(::write(fds[1], m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }
  // Datagrams arrive in order: once the post of the last passing one (type 14) is in, every
  // message has been looked at.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        waitFor(realClock(), posts, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    posts.tryPop();
  }

  ::close(stop[1]);
  // The closed write end makes the stop pipe report end of file, which is what lets the reader
  // return.
  reader.join();
  EXPECT_EQ(posts.size(), 0u);
  for (int fd : {fds[0], fds[1], stop[0]}) ::close(fd);
}

}  // namespace
}  // namespace veltrune
