/*
 * Creates sockets and pipes in one of two ways chosen at compile time: a single call with flags on
 * Linux, elsewhere a plain call followed by separate set-up steps that close the descriptor again
 * if one fails. The caller owns what is returned.
 */
#include "common/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrune {

// Linux sets everything with creation flags; elsewhere fcntl and SO_NOSIGPIPE do it.
#ifndef __linux__
namespace {

bool setFlags(int fd) {
  // Reads the status flags first, so that O_NONBLOCK is added to them instead of replacing them.
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void closeKeepingErrno(int fd) {
  // close may change errno, and the caller needs the one from the step that failed.
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

int openSocket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  int on = 1;
  if (!setFlags(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int acceptSocket(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  int on = 1;
  if (!setFlags(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  // On failure both ends are closed, but fds keeps their old numbers, which the caller must not
  // use.
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    closeKeepingErrno(fds[0]);
    closeKeepingErrno(fds[1]);
    return false;
  }
  return true;
}

#else

int openSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int acceptSocket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

#endif

}  // namespace veltrune
