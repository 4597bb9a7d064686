// The server's TCP connection. Threads: the run thread dials; once the session is served, the
// TLS stream's reader and writer wait on it at once; any thread may close it. close() writes to
// the wake-up pipe, which stays readable from then on, so every wait in progress or to come
// fails at once with Closed.
#include "service/engine/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sockets.h"
#include "common/unique_fd.h"

namespace veltrune {

namespace {

std::string sysText(int err) { return std::strerror(err); }

Error timeoutError() { return Error("i/o timeout", ErrorKind::Timeout); }

// The read end, then the write end.
Expected<std::pair<UniqueFd, UniqueFd>> makeWakePipe() {
  int p[2];
  if (!openPipe(p)) return fail("pipe: " + sysText(errno));
  return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

int64_t toNs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

NetConn::NetConn(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite)
    : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

NetConn::~NetConn() = default;

Expected<std::shared_ptr<NetConn>> NetConn::dial(const IPAddr& addr, uint16_t port,
                                                 Duration timeout) {
  auto v4 = addr.unmap();
  std::string target = fmt::format("{}:{}", addr.text(), port);
  if (!v4) return fail("dial tcp " + target + ": not an IPv4 address");

  UniqueFd sock(openSocket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return fail("dial tcp " + target + ": socket: " + sysText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(v4->v4Bits());

  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail("dial tcp " + target + ": " + sysText(errno));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return fail("dial tcp " + target + ": i/o timeout", ErrorKind::Timeout);
      }
      pollfd p{sock.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("dial tcp " + target + ": poll: " + sysText(errno));
      if (n > 0) break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return fail("dial tcp " + target + ": " + sysText(soErr));
  }
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto wake = makeWakePipe();
  if (!wake) return std::unexpected(wake.error());
  return std::shared_ptr<NetConn>(
      new NetConn(std::move(sock), std::move(wake->first), std::move(wake->second)));
}

Expected<std::shared_ptr<NetConn>> NetConn::adopt(UniqueFd sock) {
  int fd = sock.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail("adopt socket: " + sysText(errno));
  }
  auto wake = makeWakePipe();
  if (!wake) return std::unexpected(wake.error());
  return std::shared_ptr<NetConn>(
      new NetConn(std::move(sock), std::move(wake->first), std::move(wake->second)));
}

void NetConn::close() {
  if (closed_.exchange(true)) return;
  // Waiters are woken first, so that none mistakes the shutdown below for readiness.
  uint8_t b = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
  // The descriptor itself stays open until the destructor, so that a thread inside a read or
  // write never meets a reused descriptor number; shutting it down ends the connection for
  // the peer and makes every later read and write fail.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool NetConn::isClosed() const { return closed_.load(); }

void NetConn::setDeadline(std::optional<TimePoint> deadline) {
  deadlineNs_.store(deadline ? std::max<int64_t>(toNs(*deadline), 1) : 0);
}

Result NetConn::waitReadable(std::optional<Duration> cap) { return waitFor(POLLIN, cap); }

Result NetConn::waitWritable(std::optional<Duration> cap) { return waitFor(POLLOUT, cap); }

Result NetConn::wait(bool readable, bool writable, std::optional<Duration> cap) {
  return waitFor(static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), cap);
}

Result NetConn::waitFor(short events, std::optional<Duration> cap) {
  std::optional<TimePoint> capEnd;
  if (cap) capEnd = std::chrono::steady_clock::now() + *cap;
  for (;;) {
    if (closed_.load()) return std::unexpected(closedError());
    auto now = std::chrono::steady_clock::now();
    int timeoutMs = -1;
    if (int64_t d = deadlineNs_.load(); d != 0) {
      if (toNs(now) >= d) return std::unexpected(timeoutError());
      timeoutMs = static_cast<int>((d - toNs(now) + 999'999) / 1'000'000);
    }
    if (capEnd) {
      if (now >= *capEnd) return {};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*capEnd - now).count();
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
    }
    pollfd p[2] = {{fd_.get(), events, 0}, {wakeRead_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + sysText(errno));
    }
    if (p[1].revents != 0 || closed_.load()) return std::unexpected(closedError());
    // Errors and hang-ups also end the wait: the next I/O call reports them.
    if (p[0].revents != 0) return {};
  }
}

}  // namespace veltrune
