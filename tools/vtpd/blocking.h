// The server's listening sockets and control connections wait in accept and read, so after the
// shared helpers (common/sockets.h) have made a socket close-on-exec and SIGPIPE-free, this
// puts it back into blocking mode.
#pragma once

#include <fcntl.h>

namespace vtpd {

// False with errno on failure.
inline bool makeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace vtpd
