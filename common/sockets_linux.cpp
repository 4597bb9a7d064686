// Linux sets every property with flags at creation, so no descriptor is ever without them.
#include <fcntl.h>
#include <unistd.h>

#include "common/sockets.h"

namespace veltrune {

const int kSendFlags = MSG_NOSIGNAL;

int openSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int acceptSocket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

}  // namespace veltrune
