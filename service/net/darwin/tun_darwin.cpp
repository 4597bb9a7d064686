/*
 * Opens a utun interface and moves packets through its non-blocking descriptor. Read and Write
 * both go through transfer, which counts itself in with enter, tries the call first, polls the
 * descriptor and the wake pipe when it is not ready, and counts itself out with leave. Close sets
 * closed_ to turn new calls away, writes to the wake pipe to end waiting ones, and closes the
 * descriptor after the count falls to zero, so its number cannot be reused under a running call.
 */
#include "service/net/darwin/tun_darwin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/sockets.h"
#include "common/unique_fd.h"

#ifdef __APPLE__
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/sys_domain.h>
#endif

namespace veltrune {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool setCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Error utunConnectError(int err) {
  if (err == EPERM) return Error("ต้องใช้สิทธิ์ผู้ดูแลระบบ (root)");
  return Error("connect utun control: " + errnoText(err));
}

Expected<std::unique_ptr<utun>> utun::adopt(UniqueFd dev, std::string name) {
  // Non-blocking mode is what lets transfer wait in poll, where Close can wake it; a blocking read
  // would hold Close up.
  if (!setCloseOnExec(dev.get()) || !setNonBlocking(dev.get()))
    return fail("utun: " + errnoText(errno));
  int pipeFds[2];
  if (!openPipe(pipeFds)) return fail("utun: " + errnoText(errno));
  UniqueFd wakeRead(pipeFds[0]), wakeWrite(pipeFds[1]);
  return std::unique_ptr<utun>(
      new utun(std::move(dev), std::move(wakeRead), std::move(wakeWrite), std::move(name)));
}

utun::utun(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, std::string name)
    : fd_(std::move(fd)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      name_(std::move(name)) {}

utun::~utun() { (void)Close(); }

bool utun::enter() {
  std::lock_guard lock(mu_);
  // The check and the count share one lock, so a call is either refused or counted before Close
  // starts waiting for zero.
  if (closed_) return false;
  ++users_;
  return true;
}

void utun::leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

Error utun::closedFailure(const char* op) const {
  return Error(std::string(op) + " " + name_ + ": file already closed", ErrorKind::Closed);
}

bool utun::waitReady(short events) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {wakeRead_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake byte wins even when the device is ready as well, and a call that sees it gives up.
    return (fds[1].revents & POLLIN) == 0;
  }
}

Expected<std::size_t> utun::transfer(std::span<uint8_t> buf, bool writing) {
  const char* op = writing ? "write" : "read";
  if (!enter()) return std::unexpected(closedFailure(op));
  Expected<std::size_t> result;
  for (;;) {
    // One call carries one packet with its 4-byte header, and the returned size counts that
    // header.
    ssize_t n = writing ? ::write(fd_.get(), buf.data(), buf.size())
                        : ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      result = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = fail(std::string(op) + " " + name_ + ": " + errnoText(errno));
      break;
    }
    if (!waitReady(writing ? POLLOUT : POLLIN)) {
      result = std::unexpected(closedFailure(op));
      break;
    }
  }
  leave();
  return result;
}

Expected<std::size_t> utun::Read(std::span<uint8_t> buf) { return transfer(buf, false); }

// buf must have at least 4 bytes; the first 4 are overwritten in place, so the packet starts at
// buf[4].
Expected<std::size_t> utun::Write(std::span<uint8_t> buf) {
  // Only IPv4 is ever written: the header is AF_INET (2), 32 bits, network byte order.
  buf[0] = 0, buf[1] = 0, buf[2] = 0, buf[3] = 2;
  return transfer(buf, true);
}

Result utun::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close fails here, which is how the destructor passes over a device already closed.
    if (closed_ || !fd_) return fail("invalid argument");
    closed_ = true;
  }
  // The byte stays in the pipe, so every later wait sees it too.
  uint8_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &one, 1);
  UniqueFd fd;
  {
    std::unique_lock lock(mu_);
    // The lock is released while waiting, so leave can take it and bring users_ to zero.
    idle_.wait(lock, [this] { return users_ == 0; });
    fd = std::move(fd_);
  }
  if (fd.close() != 0) return fail("close " + name_ + ": " + errnoText(errno));
  return {};
}

Expected<std::unique_ptr<Device>> openUtun() {
#ifdef __APPLE__
  int raw = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (raw < 0) return fail("socket: " + errnoText(errno));
  UniqueFd fd(raw);

  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  // Looks up the control's numeric id by name; connect needs it in sc_id.
  if (::ioctl(fd.get(), CTLIOCGINFO, &info) != 0) return fail("ioctl: " + errnoText(errno));

  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = 0;  // the kernel picks the next free unit
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(utunConnectError(errno));
  }

  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd.get(), SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) != 0) {
    return fail("getsockopt: " + errnoText(errno));
  }
  // len can count the terminating NUL, as in "utun4" with len 6, so trailing zero bytes are
  // stripped.
  std::string ifname(name, len);
  while (!ifname.empty() && ifname.back() == '\0') ifname.pop_back();

  auto dev = utun::adopt(std::move(fd), std::move(ifname));
  if (!dev) return std::unexpected(dev.error());
  return std::unique_ptr<Device>(std::move(*dev));
#else
  return fail("utun: no utun devices on this platform");
#endif
}

}  // namespace veltrune
