// The kernel's routing messages, as far as the network watch needs them: which ones can mean a
// change of the physical network, and the loop that reads them from the routing socket.
//
//   auto fd = openRoutingSocket();
//   readRoutingMessages(*fd, stopFd, [&] { watcher.post(); });   // on its own thread
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"
#include "common/unique_fd.h"

namespace veltrune {

// True when msg is long enough to carry a header and its type (byte 3, after the 16-bit length
// and the 8-bit version) is route added (1), route deleted (2), address added (12), address
// deleted (13) or interface state changed (14).
bool isNetworkChangeMessage(std::span<const uint8_t> msg);

// Reads one message per read into a 4096-byte buffer and calls post for each one that passes
// isNetworkChangeMessage. Reads interrupted by a signal are repeated; any other read error, the
// end of the stream, or stopFd becoming readable ends the loop.
void readRoutingMessages(int fd, int stopFd, const std::function<void()>& post);

// Opens a routing socket that receives every routing message of the kernel; close-on-exec.
// Only macOS has one; elsewhere this fails.
Expected<UniqueFd> openRoutingSocket();

}  // namespace veltrune
