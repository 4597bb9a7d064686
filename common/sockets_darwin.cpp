// Apple platforms have no creation flags for these properties: fcntl sets them after the
// fact, and SO_NOSIGPIPE stands in for MSG_NOSIGNAL.
#include <fcntl.h>
#include <unistd.h>

#include "common/sockets.h"
#include "common/unique_fd.h"

namespace veltrune {

const int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead

namespace {

bool setFlags(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool noSigPipe(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
}

}  // namespace

int openSocket(int domain, int type, int protocol) {
  UniqueFd fd(::socket(domain, type, protocol));
  if (!fd || !setFlags(fd.get()) || !noSigPipe(fd.get())) return -1;  // errno of the failure
  return fd.release();
}

int acceptSocket(int listener) {
  UniqueFd fd(::accept(listener, nullptr, nullptr));
  if (!fd || !setFlags(fd.get()) || !noSigPipe(fd.get())) return -1;
  return fd.release();
}

bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  if (!setFlags(fds[0]) || !setFlags(fds[1])) return false;
  readEnd.release();
  writeEnd.release();
  return true;
}

}  // namespace veltrune
