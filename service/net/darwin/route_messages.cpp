/*
 * Watches the routing socket and a stop descriptor in one poll, and calls post on the reading
 * thread when a message type can mean a network change. The poll has no timeout, so a quiet socket
 * holds the thread until stopFd wakes it.
 */
#include "service/net/darwin/route_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrune {

bool isNetworkChangeMessage(std::span<const uint8_t> msg) {
  // The type is byte 3, so a shorter message has none to read.
  if (msg.size() < 4) return false;
  switch (msg[3]) {
    case 1:   // RTM_ADD
    case 2:   // RTM_DELETE
    case 12:  // RTM_NEWADDR
    case 13:  // RTM_DELADDR
    case 14:  // RTM_IFINFO
      return true;
    default:
      return false;
  }
}

void readRoutingMessages(int fd, int stopFd, const std::function<void()>& post) {
  uint8_t buf[4096];
  for (;;) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the read, so a stop wins over queued messages; a hang-up or error on stopFd
    // also ends the loop.
    if (ready[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A real routing message is never empty; a read of 0 bytes is the end of the stream.
    if (n <= 0) return;
    if (isNetworkChangeMessage(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)))) {
      post();
    }
  }
}

Expected<UniqueFd> openRoutingSocket() {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_ROUTE, SOCK_RAW, 0));
  if (!fd) return fail(std::string("socket: ") + std::strerror(errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return fail("socket: no routing socket on this platform");
#endif
}

}  // namespace veltrune
