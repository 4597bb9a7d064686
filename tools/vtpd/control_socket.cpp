#include "tools/vtpd/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bufio.h"
#include "common/sockets.h"
#include "common/unique_fd.h"
#include "tools/vtpd/blocking.h"

namespace vtpd {

namespace {

class FdStream final : public veltrune::Reader {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  veltrune::Expected<std::size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      auto n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(veltrune::eofError());
      if (errno != EINTR) return veltrune::fail(std::strerror(errno));
    }
  }

 private:
  int fd_;
};

void serveClient(veltrune::UniqueFd fd, Control& control) {
  FdStream in(fd.get());
  veltrune::BufferedReader br(in, 4096);
  for (;;) {
    auto line = br.readLine(1 << 20);
    if (!line) break;
    std::string answer = control.handleLine(*line) + "\n";
    if (::send(fd.get(), answer.data(), answer.size(), veltrune::kSendFlags) < 0) break;
  }
}

}  // namespace

veltrune::Expected<std::unique_ptr<ControlSocket>> ControlSocket::listen(const std::string& path,
                                                                         Control& control) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return veltrune::fail("control socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  veltrune::UniqueFd fd(veltrune::openSocket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd || !makeBlocking(fd.get())) {
    return veltrune::fail(std::string("socket: ") + std::strerror(errno));
  }
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      ::listen(fd.get(), 8) < 0) {
    return veltrune::fail("control socket " + path + ": " + std::strerror(errno));
  }
  // Commands can end sessions and the server: only the owner may send them.
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<ControlSocket>(new ControlSocket(path, std::move(fd), control));
}

ControlSocket::ControlSocket(std::string path, veltrune::UniqueFd fd, Control& control)
    : path_(std::move(path)), fd_(std::move(fd)), control_(control) {
  thread_ = std::thread([this] { acceptLoop(); });
}

ControlSocket::~ControlSocket() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  fd_.reset();
  ::unlink(path_.c_str());
}

void ControlSocket::acceptLoop() {
  for (;;) {
    veltrune::UniqueFd c(veltrune::acceptSocket(fd_.get()));
    if (!c) {
      if (errno == EINTR) continue;
      return;
    }
    if (!makeBlocking(c.get())) continue;  // its reader waits for whole lines
    std::thread([c = std::move(c), this]() mutable {
      serveClient(std::move(c), control_);
    }).detach();
  }
}

}  // namespace vtpd
