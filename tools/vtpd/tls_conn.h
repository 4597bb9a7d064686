// The server side of one TLS connection over a non-blocking TCP socket.
//
// Threads: one session thread owns the connection and makes every read and write; any other
// thread may call wake(), stop() and setSilent(). While a read has to wait for the peer, it also
// watches a wake-up pipe: when another thread calls wake(), the owner's onWake handler runs on
// the owner's thread, between OpenSSL calls, so commands from other threads can write to the
// stream without a second thread ever touching the SSL object. A watched descriptor (a sink's
// device) is served the same way, so packets from it reach the stream without a hand-over to
// this thread. Writes never run the handlers, so a handler never interrupts a half-written
// frame. The flags are atomic; fdMu_ guards the descriptors against close() while another
// thread wakes or stops the connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/bufio.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace vtpd {

using veltrune::Expected;
using veltrune::Result;

// The server's certificate and key, shared by every connection.
class TlsContext {
 public:
  static Expected<std::shared_ptr<TlsContext>> load(const std::string& certFile,
                                                    const std::string& keyFile);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsConn final : public veltrune::Reader, public veltrune::Writer {
 public:
  // Takes ownership of an accepted socket. The TLS handshake runs in handshake().
  static Expected<std::unique_ptr<TlsConn>> adopt(std::shared_ptr<TlsContext> ctx,
                                                  veltrune::UniqueFd sock);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result handshake();
  // Reads at least one byte; Eof when the peer closed, Closed after stop().
  Expected<std::size_t> read(std::span<uint8_t> buf) override;
  // Writes all of buf. While silent, the bytes are dropped.
  Result write(std::span<const uint8_t> buf) override;

  // Runs on the owner's thread before a read waits for the peer (used to flush a writer).
  void setBeforeWait(std::function<void()> f) { beforeWait_ = std::move(f); }
  // Runs on the owner's thread, inside a waiting read, after wake() was called.
  void setOnWake(std::function<void()> f) { onWake_ = std::move(f); }
  // Owner thread: while a read waits for the peer it also watches fd, and runs onReadable (on
  // the owner's thread, between OpenSSL calls) when fd is readable; every read also runs it
  // once before it reads, so a busy peer cannot starve fd. fd -1 stops the watch.
  void setWatch(int fd, std::function<void()> onReadable);

  // Any thread: makes the owner run onWake soon.
  void wake();
  // Any thread: ends the connection without a TLS close (FIN only); every wait returns Closed.
  void stop();
  bool stopped() const { return stopped_; }
  // Any thread: while silent nothing is read from or written to the peer; the socket stays open.
  void setSilent(bool on);
  bool silent() const { return silent_; }

  // Sends a TLS close_notify, best effort.
  void closeNotify();
  // Owner thread, when done with the connection: frees the TLS state and closes the socket at
  // once; every later call fails with Closed or does nothing.
  void close();
  // "address:port" of the peer.
  const std::string& peer() const { return peer_; }

 private:
  TlsConn(SSL* ssl, veltrune::UniqueFd fd, veltrune::UniqueFd wakeRead,
          veltrune::UniqueFd wakeWrite);
  // Waits for the socket to be ready for events (POLLIN or POLLOUT). With serviceWake, a wake-up
  // runs onWake and the wait goes on; without it, the wake-up pipe is not watched.
  Result waitSocket(short events, bool serviceWake);
  void runWakeHandler();
  void runWatchHandler();
  // After an OpenSSL call that returned ret: waits for the socket when OpenSSL asks to (then the
  // call is to be repeated), or returns the failure. reading: the wait may run onWake.
  Result waitOrFail(int ret, int sysErrno, const char* what, bool reading);
  // The error for a failed OpenSSL call that is not a request to wait.
  Result sslFailure(int err, int sysErrno, const char* what);

  SSL* ssl_;
  veltrune::UniqueFd fd_;
  veltrune::UniqueFd wakeRead_;
  veltrune::UniqueFd wakeWrite_;
  std::string peer_;
  std::mutex fdMu_;
  bool closed_ = false;  // guarded by fdMu_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> silent_{false};
  bool inHandler_ = false;  // onWake or the watch handler is running: neither nests
  std::function<void()> beforeWait_;
  std::function<void()> onWake_;
  int watchFd_ = -1;
  std::function<void()> onWatch_;
};

}  // namespace vtpd
