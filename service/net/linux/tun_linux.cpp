// Threads: one thread reads, another writes, and Close may come from a third. mu_ guards
// closed_ and active_ (the Read and Write calls in progress); it is held only to change them,
// never across poll, read or write. Close marks the device closed, makes the wake descriptor
// readable (every poll returns at once), waits on idle_ until no call is in progress, and only
// then closes the descriptors, so no call can ever use a descriptor number that was closed and
// perhaps handed out again.
#include "service/net/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace veltrune {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool isPrivilegeError(int err) { return err == EPERM || err == EACCES; }

}  // namespace

Expected<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& devicePath,
                                                     std::string_view namePrefix) {
  UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    if (isPrivilegeError(err)) return fail(needRootText);
    return fail("open " + devicePath + ": " + errnoText(err));
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;  // no IFF_NO_PI: the 4-byte header stays
  std::string pattern = std::string(namePrefix) + "%d";
  if (pattern.size() >= IFNAMSIZ) {
    return fail("interface name prefix too long: " + std::string(namePrefix));
  }
  std::memcpy(ifr.ifr_name, pattern.c_str(), pattern.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    int err = errno;
    if (isPrivilegeError(err)) return fail(needRootText);
    return fail("TUNSETIFF: " + errnoText(err));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd: " + errnoText(errno));
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return std::unique_ptr<TunDevice>(new TunDevice(fd.release(), wake.release(), std::move(name)));
}

TunDevice::TunDevice(int fd, int wakeFd, std::string name)
    : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}

TunDevice::~TunDevice() { (void)Close(); }

Error TunDevice::closedErr() const { return Error(name_ + ": device closed", ErrorKind::Closed); }

Result TunDevice::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(closedErr());
  ++active_;
  return {};
}

void TunDevice::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0 && closed_) idle_.notify_all();
}

Result TunDevice::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return fail("invalid argument");
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  int rc = ::close(fd_);
  int err = errno;
  ::close(wakeFd_);
  if (rc != 0) return fail("close " + name_ + ": " + errnoText(err));
  return {};
}

Result TunDevice::waitReady(short events) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll " + name_ + ": " + errnoText(errno));
    }
    if (fds[1].revents) return std::unexpected(closedErr());
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return {};
  }
}

// One read or write of a whole packet. The call comes first: under load the descriptor is
// usually ready, and poll is needed only when it is not (or, when waiting is not wanted, the
// answer is 0 bytes). Nothing here allocates unless it fails.
template <class Call>
Expected<std::size_t> TunDevice::transfer(const char* verb, short events, bool wait, Call call) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } leave{this};
  for (;;) {
    ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(std::string(verb) + " " + name_ + ": " + errnoText(errno));
    if (!wait) return 0;
    if (auto r = waitReady(events); !r) return std::unexpected(r.error());
  }
}

Expected<std::size_t> TunDevice::Read(std::span<uint8_t> buf) {
  return transfer("read", POLLIN, true, [&] { return ::read(fd_, buf.data(), buf.size()); });
}

Expected<std::size_t> TunDevice::TryRead(std::span<uint8_t> buf) {
  return transfer("read", POLLIN, false, [&] { return ::read(fd_, buf.data(), buf.size()); });
}

Expected<std::size_t> TunDevice::Write(std::span<uint8_t> buf) {
  buf[0] = 0;
  buf[1] = 0;
  buf[2] = 0x08;  // ETH_P_IP, big-endian
  buf[3] = 0x00;
  return transfer("write", POLLOUT, true, [&] { return ::write(fd_, buf.data(), buf.size()); });
}

}  // namespace veltrune
