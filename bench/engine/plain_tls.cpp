/*
 * Times a TLS echo within one process: a server thread sends back what it decrypts while the
 * calling thread keeps a fixed number of bytes in flight and counts those that return. The client
 * loop fills the window, drains the replies and waits in poll only when neither step moved
 * anything. Results are differences from snapshots taken once a 300 ms warm-up is over.
 */
#include "bench/engine/plain_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace veltrune::bench {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "plain tls: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    die("listen");
  }
  // sa was bound with port 0, so the kernel picked a free port; this reads back which one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Echoes everything back until the client closes.
void echoServer(SSL_CTX* ctx, int listenFd) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::vector<char> buf(65536);
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// Both ends read ahead into a buffer of four full records, as the tunnel's client and server
// do: without it, every record costs a read for its header and another for its body, and the
// yardstick would be slower than a tuned stream for a reason that has nothing to do with TLS.
void readAhead(SSL_CTX* ctx) {
  // SSL_new copies these settings from the context, so they must be made before it. The buffer
  // comes to 4 * (16384 + 256) = 66560 bytes.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * (16 * 1024 + 256));
}

}  // namespace

double processCpuSeconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14,
  // stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  // p + 2 skips the parenthesis and the space and lands on field 3; the eleven starred fields, 3
  // to 13, are parsed and dropped.
  int got =
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  if (got != 2) return 0;
  // The counters are in clock ticks: at 100 per second, 250 ticks give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

PlainTlsResult runPlainTls(const std::string& certFile, const std::string& keyFile,
                           std::size_t size, std::size_t window,
                           std::chrono::milliseconds duration) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(sctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("server certificate");
  }
  readAhead(sctx);
  uint16_t port = 0;
  int listenFd = listenLoopback(port);
  std::thread server([&] { echoServer(sctx, listenFd); });

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);
  readAhead(cctx);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  // The socket still blocks here, so one call completes the handshake. The loop below needs it
  // non-blocking: a client stuck in a write could not drain the echoes that the server is itself
  // stuck writing.
  if (SSL_connect(ssl) != 1) die("handshake");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::vector<char> msg(size, 'x');
  std::vector<char> in(65536);
  uint64_t sentBytes = 0, gotBytes = 0;
  // 256 messages of 1500 bytes make 384000 bytes and 24 of 16384 make 393216, so both message
  // sizes can run with about the same amount in flight.
  const uint64_t windowBytes = size * window;
  using clock = std::chrono::steady_clock;
  const auto warmEnd = clock::now() + std::chrono::milliseconds(300);
  const auto end = warmEnd + duration;
  uint64_t gotAtStart = 0;
  double cpuAtStart = 0;
  bool measuring = false;
  clock::time_point started;
  for (;;) {
    auto now = clock::now();
    if (!measuring && now >= warmEnd) {
      measuring = true;
      started = now;
      gotAtStart = gotBytes;
      cpuAtStart = processCpuSeconds(::getpid());
    }
    if (now >= end) break;
    bool progress = false;
    while (sentBytes - gotBytes < windowBytes) {
      // OpenSSL wants a write that could not finish repeated with the same buffer and length; msg
      // and size never change, so the next pass does that.
      int n = SSL_write(ssl, msg.data(), static_cast<int>(size));
      if (n <= 0) break;
      sentBytes += static_cast<uint64_t>(n);
      progress = true;
    }
    for (;;) {
      int n = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
      if (n <= 0) break;
      gotBytes += static_cast<uint64_t>(n);
      progress = true;
    }
    if (!progress) {
      // POLLOUT is requested only while the window has room; otherwise a writable socket would end
      // the poll at once and the loop would spin. The 10 ms limit keeps the end time checked.
      pollfd p{fd, static_cast<short>(POLLIN | (sentBytes - gotBytes < windowBytes ? POLLOUT : 0)),
               0};
      ::poll(&p, 1, 10);
    }
  }
  PlainTlsResult out;
  out.seconds = std::chrono::duration<double>(clock::now() - started).count();
  // Whole messages only: 4000 bytes at size 1500 count as 2.
  out.messages = (gotBytes - gotAtStart) / size;
  out.cpuSeconds = processCpuSeconds(::getpid()) - cpuAtStart;

  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above ends the thread's blocking TLS call. The thread must finish before listenFd
  // and sctx, which it uses, are released.
  server.join();
  SSL_free(ssl);
  ::close(fd);
  ::close(listenFd);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return out;
}

}  // namespace veltrune::bench
