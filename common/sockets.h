// Descriptors the way every socket and pipe of ours wants them: close-on-exec, non-blocking,
// and never raising SIGPIPE when the peer has gone (a send then fails with EPIPE instead).
// Linux sets all of this with flags at creation (sockets_linux.cpp); Apple platforms need fcntl
// and SO_NOSIGPIPE (sockets_darwin.cpp).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace veltrune {

// socket(2) with the properties above; -1 with errno on failure.
int openSocket(int domain, int type, int protocol);

// accept(2) of a connection with the properties above; -1 with errno on failure.
int acceptSocket(int listener);

// pipe(2) with both ends close-on-exec and non-blocking; false with errno on failure.
bool openPipe(int fds[2]);

// The flags a send needs so that a gone peer gives EPIPE, not a signal.
extern const int kSendFlags;

}  // namespace veltrune
