// One live connection to the VPN server as the data plane serves it: the TLS stream
// (tls_stream.h) over the TCP connection (net_conn.h), its buffered reader and writer, the
// control queue and the dead signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bufio.h"
#include "common/sync.h"
#include "service/engine/tls_stream.h"
#include "vtp/vtp.h"

namespace veltrune {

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
