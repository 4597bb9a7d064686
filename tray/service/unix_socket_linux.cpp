/*
 * Sets close-on-exec in the socket call itself, leaving no gap for a concurrent fork, and
 * suppresses SIGPIPE on each send.
 */
#include <sys/socket.h>

#include "tray/service/unix_socket.h"

namespace veltrune::tray::Service {

int newUnixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

ssize_t sendOnce(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace veltrune::tray::Service
