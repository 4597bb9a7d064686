#include "tools/vtpd/tls_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sockets.h"

namespace vtpd {

using veltrune::fail;

namespace {

std::string opensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Expected<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile,
                                                       const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail("tls: " + opensslText());
  std::shared_ptr<TlsContext> owned(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes without a TLS close simply ends the stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read ahead, with room for four full records: one read takes whatever the client has sent
  // instead of a header and then a body for every record.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * (16 * 1024 + 256));
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return fail("certificate " + certFile + ": " + opensslText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("key " + keyFile + ": " + opensslText());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("key does not match the certificate");
  return owned;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Expected<std::unique_ptr<TlsConn>> TlsConn::adopt(std::shared_ptr<TlsContext> ctx,
                                                  veltrune::UniqueFd sock) {
  int fd = sock.get();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(std::string("fcntl: ") + std::strerror(errno));
  }
  // Frames go out as soon as they are flushed, as the client's do: without this, Nagle's
  // algorithm holds a short tail back until the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int wake[2];
  if (!veltrune::openPipe(wake)) return fail(std::string("pipe: ") + std::strerror(errno));
  veltrune::UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  SSL* ssl = SSL_new(ctx->get());
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return fail("tls: " + opensslText());
  }
  return std::unique_ptr<TlsConn>(
      new TlsConn(ssl, std::move(sock), std::move(wakeRead), std::move(wakeWrite)));
}

namespace {

std::string peerText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return "?";
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(sa.sin_port));
}

}  // namespace

TlsConn::TlsConn(SSL* ssl, veltrune::UniqueFd fd, veltrune::UniqueFd wakeRead,
                 veltrune::UniqueFd wakeWrite)
    : ssl_(ssl),
      fd_(std::move(fd)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      peer_(peerText(fd_.get())) {}

TlsConn::~TlsConn() { close(); }

void TlsConn::close() {
  std::lock_guard lock(fdMu_);
  if (closed_) return;
  closed_ = true;
  stopped_ = true;
  SSL_free(ssl_);
  ssl_ = nullptr;
  fd_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
}

void TlsConn::wake() {
  std::lock_guard lock(fdMu_);
  if (closed_) return;
  uint8_t b = 1;
  // A full pipe already holds a pending wake-up.
  [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
}

void TlsConn::stop() {
  std::lock_guard lock(fdMu_);
  if (closed_ || stopped_.exchange(true)) return;
  // shutdown, not close: the descriptor stays ours until close(), so it cannot be reused by
  // another connection while the owner still uses it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  uint8_t b = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
}

void TlsConn::setSilent(bool on) {
  silent_ = on;
  wake();
}

void TlsConn::closeNotify() {
  if (!stopped_ && !silent_) SSL_shutdown(ssl_);
}

void TlsConn::setWatch(int fd, std::function<void()> onReadable) {
  watchFd_ = onReadable ? fd : -1;
  onWatch_ = std::move(onReadable);
}

void TlsConn::runWakeHandler() {
  uint8_t drain[64];
  while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
  }
  if (onWake_ && !inHandler_) {
    inHandler_ = true;
    onWake_();
    inHandler_ = false;
  }
}

void TlsConn::runWatchHandler() {
  if (!onWatch_ || inHandler_) return;
  inHandler_ = true;
  onWatch_();
  inHandler_ = false;
}

Result TlsConn::waitSocket(short events, bool serviceWake) {
  for (;;) {
    if (stopped_) return std::unexpected(veltrune::closedError());
    bool watchSocket = !(serviceWake && silent_);
    bool watchOther = serviceWake && !silent_ && watchFd_ >= 0 && !inHandler_;
    pollfd fds[3] = {{watchSocket ? fd_.get() : -1, events, 0},
                     {wakeRead_.get(), POLLIN, 0},
                     {watchOther ? watchFd_ : -1, POLLIN, 0}};
    int n = ::poll(fds, serviceWake ? 3 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (stopped_) return std::unexpected(veltrune::closedError());
    if (serviceWake && fds[1].revents) {
      runWakeHandler();
      continue;
    }
    // The socket first: read() serves the watched descriptor once before it reads, so neither
    // side can starve the other when both are busy.
    if (fds[0].revents) return {};
    if (watchOther && fds[2].revents) {
      if (!(fds[2].revents & POLLIN)) {
        setWatch(-1, nullptr);  // the descriptor failed; polling it again would spin
        continue;
      }
      runWatchHandler();
      continue;
    }
  }
}

Result TlsConn::sslFailure(int err, int sysErrno, const char* what) {
  if (stopped_) return std::unexpected(veltrune::closedError());
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return std::unexpected(veltrune::eofError());
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // A peer that closes TCP without a TLS close shows up as a system-call failure.
      if (sysErrno == 0 || sysErrno == ECONNRESET || sysErrno == EPIPE) {
        return std::unexpected(veltrune::eofError());
      }
      return fail(fmt::format("{}: {}", what, std::strerror(sysErrno)));
    default:
      return fail(fmt::format("{}: {}", what, opensslText()));
  }
}

Result TlsConn::waitOrFail(int ret, int sysErrno, const char* what, bool reading) {
  // Asked before anything else runs on this connection: beforeWait_ writes.
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ) {
    if (reading && beforeWait_) beforeWait_();
    return waitSocket(POLLIN, reading);
  }
  if (err == SSL_ERROR_WANT_WRITE) return waitSocket(POLLOUT, false);
  auto r = sslFailure(err, sysErrno, what);
  if (r) return fail(std::string(what) + " failed");
  return r;
}

Result TlsConn::handshake() {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_accept(ssl_);
    if (ret == 1) return {};
    if (auto r = waitOrFail(ret, errno, "tls handshake", false); !r) {
      // An early end of the stream during the handshake is a failed handshake, not an Eof.
      if (r.error().is(veltrune::ErrorKind::Eof)) return fail("tls handshake: connection closed");
      return r;
    }
  }
}

Expected<std::size_t> TlsConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (stopped_) return std::unexpected(veltrune::closedError());
    if (silent_) {
      if (auto r = waitSocket(POLLIN, true); !r) return std::unexpected(r.error());
      continue;
    }
    runWatchHandler();
    if (stopped_) return std::unexpected(veltrune::closedError());
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (ret == 1) return n;
    if (auto r = waitOrFail(ret, errno, "tls read", true); !r) return std::unexpected(r.error());
  }
}

Result TlsConn::write(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    if (stopped_) return std::unexpected(veltrune::closedError());
    if (silent_) return {};
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
    if (ret == 1) {
      buf = buf.subspan(n);
      continue;
    }
    if (auto r = waitOrFail(ret, errno, "tls write", false); !r) return r;
  }
  return {};
}

}  // namespace vtpd
