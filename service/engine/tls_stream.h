// TLS over the server's TCP connection (NetConn): the client handshake with certificate
// checks, then one reading thread and one writing thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/bufio.h"
#include "common/error.h"
#include "service/engine/net_conn.h"

namespace veltrune {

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
  // Runs on the reading thread whenever read is about to wait for the peer (the reader hands
  // the packets its device holds back to the kernel then). Set by the reading thread itself.
  void setBeforeWait(std::function<void()> f) { beforeWait_ = std::move(f); }
  Result write(std::span<const uint8_t> buf) override;
  // Closes the underlying connection (wakes both threads at once).
  void close();
  NetConn& net() { return *net_; }

 private:
  struct Impl;
  TlsStream(std::shared_ptr<NetConn> net, std::unique_ptr<Impl> impl);
  std::shared_ptr<NetConn> net_;
  std::unique_ptr<Impl> impl_;
  std::function<void()> beforeWait_;  // the reading thread's
};

}  // namespace veltrune
