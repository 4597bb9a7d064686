// One live connection to the VPN server: the TCP socket, TLS on top of it, and the record the
// data plane serves (buffered reader and writer, control queue, dead signal).
//
// NetConn is what the tunnel registers as its live connection while an attempt or a session
// runs: closing it from any thread makes every blocked handshake, read and write on it fail at
// once. TlsStream allows one reading thread and one writing thread at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bufio.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/sync.h"
#include "vtp/vtp.h"

namespace veltrune {

// A non-blocking TCP connection with a wake-up descriptor, so close() interrupts waits at once.
class NetConn {
 public:
  // Connects to addr:port over IPv4 TCP within timeout.
  static Expected<std::shared_ptr<NetConn>> dial(const IPAddr& addr, uint16_t port,
                                                 Duration timeout);
  // Takes an already connected socket (the server side, tests).
  static Expected<std::shared_ptr<NetConn>> adopt(int fd);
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
  int fd() const { return fd_; }

 private:
  NetConn(int fd, int wakeRead, int wakeWrite);
  Result waitFor(short events, std::optional<Duration> cap);

  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadlineNs_{0};  // 0: none
};

struct TlsConfig {
  std::string serverName;  // host name or IP text; SNI only for host names
  bool minTls12 = true;
};

// TLS client stream over a NetConn. Reads and writes may run on two threads at once.
class TlsStream final : public Reader, public Writer {
 public:
  // Runs the client handshake. Certificate verification failures come back with
  // ErrorKind::Certificate; every other failure with its own kind.
  static Expected<std::unique_ptr<TlsStream>> connect(std::shared_ptr<NetConn> conn,
                                                      const TlsConfig& cfg);
  ~TlsStream() override;

  Expected<std::size_t> read(std::span<uint8_t> buf) override;
  Result write(std::span<const uint8_t> buf) override;
  // Closes the underlying connection (wakes both threads at once).
  void close();
  NetConn& net() { return *net_; }

 private:
  struct Impl;
  TlsStream(std::shared_ptr<NetConn> net, std::unique_ptr<Impl> impl);
  std::shared_ptr<NetConn> net_;
  std::unique_ptr<Impl> impl_;
};

// A control frame queued for the writer; ack (when present) is set once it has been flushed.
struct ctlFrame {
  std::vector<uint8_t> b;
  std::shared_ptr<OneShot> ack;
};

// The connection record, created by a successful handshake and owned by the run thread.
struct conn {
  explicit conn(std::unique_ptr<TlsStream> stream);

  // The first call sets dead and closes the stream; later calls do nothing. Any thread.
  void kill();
  bool isDead() { return dead.isSet(); }

  std::unique_ptr<TlsStream> c;
  BufferedReader br;  // 65536 bytes; read the HTTP response, so early frame bytes stay here
  BufferedWriter bw;  // 65536 bytes; the writer thread's (and the probe's) only
  vtp::Config cfg;
  BoundedQueue<ctlFrame> ctl{16};
  OneShot dead;
  std::once_flag once;
  std::atomic<int64_t> lastRx{0};
  std::optional<vtp::Bye> bye;  // set by the reader before it ends
};

}  // namespace veltrune
