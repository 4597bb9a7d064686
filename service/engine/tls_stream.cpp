// The TLS stream over the server's TCP connection (NetConn).
//
// Threads: the run thread dials, runs the TLS handshake and reads the upgrade answer; once the
// session is served, one reader thread reads and one writer thread writes the same TlsStream;
// any thread (Stop, Detach, DropConnection, conn::kill) may close it.
//
// OpenSSL forbids two threads inside one SSL object at once, yet the reader and the writer must
// not wait for each other. So the socket is non-blocking, and TlsStream::Impl::mu is held only
// around each single SSL_* call (which never blocks), never while waiting. OpenSSL reads the
// socket directly, but whatever it writes (records, alerts, key-update answers) goes to the
// stream's outbox, and is sent from there with non-blocking sends under a second lock,
// sendMu, after mu has been dropped: the reader's SSL_read never waits for the writer's send.
// So no SSL call ever stops half-way through a record: a read that must answer a key update
// never meets a record that a write left half-sent. When a call wants more input, or the
// outbox more room, the thread drops the locks and polls the socket together with the
// wake-up pipe, then calls again; a reader that waits while records are queued also wakes for
// room and sends them, so an answer it produced never waits for the writer. close() writes to
// the wake-up pipe, which stays readable from then on, so every wait in progress or to come
// fails at once with Closed.
//
// Locks: Impl::mu guards the SSL object and the outbox, Impl::sendMu what is being sent.
// sendMu may be held while taking mu, never the other way round; nothing else is taken while
// holding either, and neither is held while waiting.
#include "service/engine/tls_stream.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/sockets.h"

namespace veltrune {

namespace {

std::string sysText(int err) { return std::strerror(err); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The socket under OpenSSL. Reads are plain recv on the non-blocking descriptor. Writes never
// reach the socket from inside OpenSSL: they are appended to the stream's outbox, which
// flushOut() sends (with kSendFlags, so a peer that has gone gives an error, not SIGPIPE).
// So an SSL call never stops half-way through writing a record; a read that has to answer
// the peer (a key update) can never collide with a write the other thread left pending.

namespace {

struct BioData {
  int fd;
  std::string* outbox;
  bool eof = false;
  // The last recv returned less than it asked for, so it emptied the socket: the next read
  // waits for the socket first instead of making a recv that would find nothing.
  bool drained = false;
};

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  d->outbox->append(data, len);
  *written = len;
  return 1;
}

int bioRead(BIO* b, char* data, size_t len, size_t* readBytes) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (d->drained) {
    // Every caller that sees the retry polls for input before it calls again.
    d->drained = false;
    BIO_set_retry_read(b);
    return 0;
  }
  ssize_t n = ::recv(d->fd, data, len, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return 0;
  }
  if (n == 0) {
    d->eof = true;
    return 0;
  }
  d->drained = static_cast<size_t>(n) < len;
  *readBytes = static_cast<size_t>(n);
  return 1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return d != nullptr && d->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioDestroy(BIO* b) {
  delete static_cast<BioData*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrune socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

BIO* newBio(int fd, std::string* outbox) {
  BIO* b = BIO_new(bioMethod());
  if (b == nullptr) return nullptr;
  BIO_set_data(b, new BioData{fd, outbox});
  BIO_set_init(b, 1);
  return b;
}

// The reasons in OpenSSL's error queue of this thread, joined, and the queue cleared.
std::string drainErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += ": ";
    text += reason != nullptr ? reason : fmt::format("error {:#x}", e);
  }
  return text;
}

struct CallResult {
  int err = SSL_ERROR_NONE;
  std::size_t n = 0;
  std::string detail;  // for SSL_ERROR_SSL and SSL_ERROR_SYSCALL
};

// The most plain text handed to OpenSSL at once, so that the outbox stays small.
constexpr std::size_t writeSlice = 16 * 1024;

// OpenSSL's receive buffer: room for four full records.
constexpr std::size_t readAheadBytes = 4 * (16 * 1024 + 256);

// How long a write that wants input waits before it simply retries: the reader normally takes
// that input, and readiness taken by another thread would never be reported here.
constexpr auto crossWaitCap = std::chrono::milliseconds(5);

}  // namespace

// ---------------------------------------------------------------------------------------------
// TlsStream

struct TlsStream::Impl {
  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // One SSL call under mu, with its error classified before the lock is dropped, followed by
  // a flush of what it wrote (outside mu).
  template <class Call>
  CallResult locked(Call call) {
    CallResult r;
    bool wrote;
    {
      std::lock_guard lock(mu);
      ++calls;
      ERR_clear_error();
      errno = 0;
      int ret = call(&r.n);
      if (ret != 1) {
        r.err = SSL_get_error(ssl, ret);
        if (r.err == SSL_ERROR_SSL || r.err == SSL_ERROR_SYSCALL) {
          int sysErr = errno;
          r.detail = drainErrors();
          if (r.detail.empty()) r.detail = sysErr != 0 ? sysText(sysErr) : "unexpected EOF";
        }
      }
      wrote = !outbox.empty();
    }
    if (wrote) flushOut();
    return r;
  }

  // Sends as much of what OpenSSL wrote as the socket takes now. Returns whether bytes are
  // left. The records move from the outbox to the sending buffer under mu, in one piece and
  // behind whatever is still waiting there, and are sent under sendMu alone, so that neither
  // thread's SSL calls wait for the other's send.
  bool flushOut() {
    std::lock_guard sendLock(sendMu);
    return flushOutLocked();
  }

  // flushOut, with sendMu held by the caller.
  bool flushOutLocked() {
    {
      std::lock_guard lock(mu);
      if (sending.size() == sendingSent) {
        // The two buffers trade places, so both keep their capacity.
        sending.swap(outbox);
        outbox.clear();
        sendingSent = 0;
      } else {
        sending.append(outbox);
        outbox.clear();
      }
    }
    while (sendingSent < sending.size() && sendErrno == 0) {
      ssize_t n =
          ::send(fd, sending.data() + sendingSent, sending.size() - sendingSent, kSendFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) {
        sendErrno = errno;
        break;
      }
      sendingSent += static_cast<std::size_t>(n);
    }
    // Sent, or dropped after a failure.
    sending.clear();
    sendingSent = 0;
    return false;
  }

  // Waits until the socket is readable or, while records wait in the outbox, until it takes
  // more of them. The caller then simply retries its call, which flushes the outbox again.
  // While the writer holds sendMu it is sending, and it sends everything waiting before its
  // write returns, so the reader leaves the records to it instead of queueing up behind it.
  Result awaitInput(NetConn& net) {
    bool left = false;
    if (std::unique_lock sendLock(sendMu, std::try_to_lock); sendLock.owns_lock()) {
      left = flushOutLocked();
    }
    return net.wait(true, left);
  }

  // Waits until the outbox has been sent entirely.
  Result drainOutbox(NetConn& net) {
    while (flushOut()) {
      if (auto r = net.waitWritable(); !r) return r;
    }
    return {};
  }

  int sendError() {
    std::lock_guard lock(sendMu);
    return sendErrno;
  }

  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex mu;
  std::string outbox;           // mu; records written by OpenSSL, not yet handed to flushOut()
  std::mutex sendMu;            // taken before mu, never the other way round
  std::string sending;          // sendMu; records being sent, in order
  std::size_t sendingSent = 0;  // sendMu; bytes of sending already sent
  int sendErrno = 0;            // sendMu; the errno that ended sending
  // Counts the calls into ssl. OpenSSL is not built for the race detector; this plain counter,
  // touched by every call, lets a sanitized build see any use of ssl outside mu.
  uint64_t calls = 0;  // mu
  std::atomic<bool> closing{false};
};

TlsStream::TlsStream(std::shared_ptr<NetConn> net, std::unique_ptr<Impl> impl)
    : net_(std::move(net)), impl_(std::move(impl)) {}

TlsStream::~TlsStream() { net_->close(); }

Expected<std::unique_ptr<TlsStream>> TlsStream::connect(std::shared_ptr<NetConn> conn,
                                                        const TlsConfig& cfg) {
  if (cfg.serverName.empty()) return fail("tls: no server name to verify");
  auto impl = std::make_unique<Impl>();
  impl->fd = conn->fd();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return fail("tls: " + drainErrors());
  if (cfg.minTls12) SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR replace them.
  SSL_CTX_set_default_verify_paths(impl->ctx);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  // Renegotiation would make writes wait for reads; a peer that closes without close_notify
  // ends the stream like a clean close (frames carry their own lengths, so truncation shows).
  SSL_CTX_set_options(impl->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read ahead: one recv takes whatever has arrived, several records at a time, instead of a
  // header and then a body for every record.
  SSL_CTX_set_read_ahead(impl->ctx, 1);
  SSL_CTX_set_default_read_buffer_len(impl->ctx, readAheadBytes);

  impl->ssl = SSL_new(impl->ctx);
  if (impl->ssl == nullptr) return fail("tls: " + drainErrors());
  BIO* bio = newBio(impl->fd, &impl->outbox);
  if (bio == nullptr) return fail("tls: " + drainErrors());
  SSL_set_bio(impl->ssl, bio, bio);

  // OpenSSL takes the name up to its first NUL: with one inside, the certificate would be
  // checked for another name than the one asked for.
  if (cfg.serverName.find('\0') != std::string::npos) {
    return fail("tls: bad server name " + cfg.serverName);
  }
  if (IPAddr::parse(cfg.serverName)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), cfg.serverName.c_str()) != 1) {
      return fail("tls: bad server address " + cfg.serverName);
    }
  } else {
    SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(impl->ssl, cfg.serverName.c_str()) != 1 ||
        SSL_set1_host(impl->ssl, cfg.serverName.c_str()) != 1) {
      return fail("tls: bad server name " + cfg.serverName);
    }
  }

  for (;;) {
    auto r = impl->locked([&](std::size_t*) { return SSL_connect(impl->ssl); });
    if (r.err == SSL_ERROR_NONE) {
      if (auto w = impl->drainOutbox(*conn); !w) return std::unexpected(w.error());
      return std::unique_ptr<TlsStream>(new TlsStream(std::move(conn), std::move(impl)));
    }
    if (r.err == SSL_ERROR_WANT_READ) {
      if (auto w = impl->awaitInput(*conn); !w) return std::unexpected(w.error());
      continue;
    }
    if (conn->isClosed()) return std::unexpected(closedError());
    if (long v = SSL_get_verify_result(impl->ssl); v != X509_V_OK) {
      return fail(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v)),
                  ErrorKind::Certificate);
    }
    if (int e = impl->sendError(); e != 0) return fail("tls handshake: " + sysText(e));
    return fail("tls handshake: " + r.detail);
  }
}

Expected<std::size_t> TlsStream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    auto r = impl_->locked(
        [&](std::size_t* n) { return SSL_read_ex(impl_->ssl, buf.data(), buf.size(), n); });
    if (r.err == SSL_ERROR_NONE) return r.n;
    if (impl_->closing.load() || net_->isClosed()) return std::unexpected(closedError());
    if (r.err == SSL_ERROR_ZERO_RETURN) return std::unexpected(eofError());
    if (r.err != SSL_ERROR_WANT_READ) return fail("tls read: " + r.detail);
    if (beforeWait_) beforeWait_();
    if (auto w = impl_->awaitInput(*net_); !w) return std::unexpected(w.error());
  }
}

Result TlsStream::write(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto slice = buf.first(std::min(buf.size(), writeSlice));
    auto r = impl_->locked(
        [&](std::size_t* n) { return SSL_write_ex(impl_->ssl, slice.data(), slice.size(), n); });
    if (r.err == SSL_ERROR_WANT_READ) {
      if (auto w = net_->waitReadable(crossWaitCap); !w) return w;
      continue;
    }
    if (r.err != SSL_ERROR_NONE) {
      if (impl_->closing.load() || net_->isClosed()) return std::unexpected(closedError());
      return fail("tls write: " + r.detail);
    }
    buf = buf.subspan(r.n);
    if (auto w = impl_->drainOutbox(*net_); !w) return w;
    if (int e = impl_->sendError(); e != 0) {
      if (impl_->closing.load() || net_->isClosed()) return std::unexpected(closedError());
      return fail("tls write: " + sysText(e));
    }
  }
  return {};
}

void TlsStream::close() {
  if (!impl_->closing.exchange(true)) {
    // A courtesy close_notify if the socket takes it now; never waits for room or an answer.
    {
      std::lock_guard lock(impl_->mu);
      ERR_clear_error();
      if (SSL_is_init_finished(impl_->ssl)) SSL_shutdown(impl_->ssl);
      ERR_clear_error();
    }
    impl_->flushOut();
  }
  net_->close();
}

}  // namespace veltrune
