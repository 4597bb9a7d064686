// The per-platform details of a client Unix-domain socket: close-on-exec and no SIGPIPE on a
// write to a closed peer (a socket option on Apple systems, a send flag on Linux).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace veltrune::tray::Service {

// A new close-on-exec Unix-domain stream socket, or -1.
int newUnixSocket();

// One send call that reports a closed peer as an error (EPIPE) instead of raising SIGPIPE.
ssize_t sendOnce(int fd, const void* data, std::size_t size);

}  // namespace veltrune::tray::Service
