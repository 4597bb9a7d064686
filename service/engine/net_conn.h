// The TCP connection to the VPN server: a non-blocking socket with a wake-up pipe, so that
// closing it from any thread makes every blocked handshake, read and write on it fail at once.
// The tunnel registers it as its live connection while an attempt or a session runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/unique_fd.h"

namespace veltrune {

// A non-blocking TCP connection with a wake-up descriptor, so close() interrupts waits at once.
class NetConn {
 public:
  // Connects to addr:port over IPv4 TCP within timeout.
  static Expected<std::shared_ptr<NetConn>> dial(const IPAddr& addr, uint16_t port,
                                                 Duration timeout);
  // Takes an already connected socket (the server side, tests).
  static Expected<std::shared_ptr<NetConn>> adopt(UniqueFd sock);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Closes the connection; never blocks; later calls do nothing. Blocked waits return Closed.
  void close();
  bool isClosed() const;
  // A deadline for every wait on this connection (real monotonic time); nullopt clears it.
  void setDeadline(std::optional<TimePoint> deadline);

  // Waits until the socket is readable (or writable), closed (Closed) or past the deadline
  // (Timeout). With a cap, also returns (successfully) once the cap has passed, so that the
  // caller can retry an operation whose readiness another thread may have taken.
  Result waitReadable(std::optional<Duration> cap = std::nullopt);
  Result waitWritable(std::optional<Duration> cap = std::nullopt);
  // Waits until the socket is readable or writable, as asked.
  Result wait(bool readable, bool writable, std::optional<Duration> cap = std::nullopt);
  int fd() const { return fd_.get(); }

 private:
  NetConn(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite);
  Result waitFor(short events, std::optional<Duration> cap);

  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadlineNs_{0};  // 0: none
};

}  // namespace veltrune
