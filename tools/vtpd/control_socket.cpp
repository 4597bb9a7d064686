#include "tools/vtpd/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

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

}  // namespace

veltrune::Expected<std::unique_ptr<ControlSocket>> ControlSocket::listen(const std::string& path,
                                                                         LineHandler handler) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return veltrune::fail("control socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  veltrune::UniqueFd fd(veltrune::openSocket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd || !makeBlocking(fd.get())) {
    return veltrune::fail(std::string("socket: ") + std::strerror(errno));
  }
  ::unlink(path.c_str());
  // Commands can end sessions and the server: only the owner may send them, from the moment
  // the file exists. The umask is the process's; vtpd creates no other file at this point.
  mode_t oldMask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int bindErrno = errno;
  ::umask(oldMask);
  if (bound < 0) {
    return veltrune::fail("control socket " + path + ": " + std::strerror(bindErrno));
  }
  if (::listen(fd.get(), 8) < 0) {
    int listenErrno = errno;
    ::unlink(path.c_str());
    return veltrune::fail("control socket " + path + ": " + std::strerror(listenErrno));
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(path, std::move(fd), std::move(handler)));
}

ControlSocket::ControlSocket(std::string path, veltrune::UniqueFd fd, LineHandler handler)
    : path_(std::move(path)), fd_(std::move(fd)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

ControlSocket::~ControlSocket() {
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes the blocked accept
  if (thread_.joinable()) thread_.join();
  {
    // Wakes each client thread blocked in its read; the descriptor stays open (and its number
    // ours) until the thread has finished with it.
    std::lock_guard lock(mu_);
    for (auto& c : clients_) {
      if (c.fd) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
  }
  // No thread adds clients any more: the list is this thread's to walk.
  for (auto& c : clients_) c.thread.join();
  clients_.clear();
  fd_.reset();
  ::unlink(path_.c_str());
}

void ControlSocket::acceptLoop() {
  for (;;) {
    veltrune::UniqueFd c(veltrune::acceptSocket(fd_.get()));
    if (!c) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    reapDone();
    if (!makeBlocking(c.get())) continue;  // its reader waits for whole lines
    std::lock_guard lock(mu_);
    Client& client = clients_.emplace_back();
    client.fd = std::move(c);
    client.thread = std::thread([this, &client] { serve(client); });
  }
}

void ControlSocket::serve(Client& client) {
  // Only this thread closes the descriptor, so it may read and write without the lock.
  int fd = client.fd.get();
  FdStream in(fd);
  veltrune::BufferedReader br(in, 4096);
  for (;;) {
    auto line = br.readLine(1 << 20);
    if (!line) break;
    line->pop_back();  // the line feed
    std::string answer = handler_(*line) + "\n";
    if (::send(fd, answer.data(), answer.size(), veltrune::kSendFlags) < 0) break;
  }
  std::lock_guard lock(mu_);
  client.fd.reset();
  client.done = true;
}

void ControlSocket::reapDone() {
  std::list<Client> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), clients_, it);
      it = next;
    }
  }
  for (auto& c : done) c.thread.join();
}

}  // namespace vtpd
