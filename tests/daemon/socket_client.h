// Raw exchanges with a control socket, for tests that send what the app never would: no line
// feed, a half-close, nothing at all, an over-long line, many idle connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace veltrune::testing {

// A connected client socket (blocking), closed with the object; fd() < 0 when connecting failed.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // Reads until a line feed, the end of the stream, or limit. closed() tells whether the
  // service closed the connection.
  std::string readReply(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.empty() || out.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True once the service has closed the connection (waits up to limit for it).
  bool closedWithin(std::chrono::milliseconds limit) {
    if (closed_) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    closed_ = n <= 0;
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// One exchange: connects, sends bytes (then half-closes when asked) and reads the reply.
inline std::string exchange(const std::string& path, std::string_view bytes,
                            bool halfClose = false) {
  SocketClient c(path);
  if (c.fd() < 0) return "(no connection)";
  c.send(bytes);
  if (halfClose) c.halfClose();
  return c.readReply();
}

}  // namespace veltrune::testing
