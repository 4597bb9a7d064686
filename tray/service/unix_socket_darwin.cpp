/*
 * Opens close-on-exec Unix stream sockets with SIGPIPE turned off on the socket itself, so
 * sendOnce needs no flag but relies on descriptors from newUnixSocket.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tray/service/unix_socket.h"

namespace veltrune::tray::Service {

int newUnixSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t sendOnce(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

}  // namespace veltrune::tray::Service
