// Threads: one thread reads, another writes, and Close may come from a third. mu_ guards
// closed_ and active_ (the Read and Write calls in progress); it is held only to change them,
// never across poll, read or write. Close marks the device closed, makes the wake descriptor
// readable (every poll returns at once), waits on idle_ until no call is in progress, and only
// then closes the descriptors, so no call can ever use a descriptor number that was closed and
// perhaps handed out again. With offloads, readBuf_ and split_ are the reading thread's alone
// (Read, TryRead) and group_ the writing thread's (Write, Flush).
#include "service/net/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/scope_exit.h"
#include "common/unique_fd.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20  // Linux 6.2's UDP segmentation offloads, newer than some headers
#define TUN_F_USO6 0x40
#endif

namespace veltrune {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool isPrivilegeError(int err) { return err == EPERM || err == EACCES; }

// Opens the device and creates the interface; with vnetHeader the kernel puts a virtio-net
// header in front of every packet (after the packet information).
Expected<UniqueFd> createInterface(const std::string& devicePath, std::string_view namePrefix,
                                   bool vnetHeader, std::string& name) {
  UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    if (isPrivilegeError(err)) return fail(needRootText);
    return fail("open " + devicePath + ": " + errnoText(err));
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;  // no IFF_NO_PI: the 4-byte header stays
  if (vnetHeader) ifr.ifr_flags |= IFF_VNET_HDR;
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
  name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

bool offloadsWanted() {
  const char* v = std::getenv("VELTRUNE_TUN_OFFLOAD");
  return v == nullptr || (std::strcmp(v, "off") != 0 && std::strcmp(v, "0") != 0);
}

constexpr std::size_t infoLen = 4;
constexpr std::size_t headersLen = infoLen + sizeof(VirtioNetHeader);

}  // namespace

Expected<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& devicePath,
                                                     std::string_view namePrefix) {
  std::string name;
  Offloads offloads = Offloads::None;
  UniqueFd fd;
  if (offloadsWanted()) {
    auto made = createInterface(devicePath, namePrefix, true, name);
    if (!made) return std::unexpected(made.error());
    fd = std::move(*made);
    // Checksums must be offloaded for segmentation to be; USO came with Linux 6.2.
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd.get(), TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
      offloads = Offloads::TcpUdp;
    } else if (::ioctl(fd.get(), TUNSETOFFLOAD, tcp) == 0) {
      offloads = Offloads::Tcp;
    } else {
      fd = UniqueFd();  // the interface goes with it; a plain one takes its place
    }
  }
  if (offloads == Offloads::None) {
    auto made = createInterface(devicePath, namePrefix, false, name);
    if (!made) return std::unexpected(made.error());
    fd = std::move(*made);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd: " + errnoText(errno));
  return std::unique_ptr<TunDevice>(
      new TunDevice(std::move(fd), std::move(wake), std::move(name), offloads));
}

TunDevice::TunDevice(UniqueFd fd, UniqueFd wakeFd, std::string name, Offloads offloads)
    : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), name_(std::move(name)), offloads_(offloads) {
  if (offloads_ != Offloads::None) {
    readBuf_.resize(headersLen + 65535);
    group_ = std::make_unique<TcpCoalescer>();
  }
}

std::string_view TunDevice::mode() const {
  switch (offloads_) {
    case Offloads::TcpUdp:
      return "offloads (TSO, USO)";
    case Offloads::Tcp:
      return "offloads (TSO)";
    case Offloads::None:
      break;
  }
  return "plain packets";
}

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
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  int rc = fd_.close();
  int err = errno;
  wakeFd_.reset();
  if (rc != 0) return fail("close " + name_ + ": " + errnoText(err));
  return {};
}

Result TunDevice::waitReady(short events) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {wakeFd_.get(), POLLIN, 0}};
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
  ScopeExit leaveOnReturn([this] { leave(); });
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
  if (offloads_ != Offloads::None) return readOffloaded(buf, true);
  return transfer("read", POLLIN, true, [&] { return ::read(fd_.get(), buf.data(), buf.size()); });
}

Expected<std::size_t> TunDevice::TryRead(std::span<uint8_t> buf) {
  if (offloads_ != Offloads::None) return readOffloaded(buf, false);
  return transfer("read", POLLIN, false, [&] { return ::read(fd_.get(), buf.data(), buf.size()); });
}

Expected<std::size_t> TunDevice::Write(std::span<uint8_t> buf) {
  if (offloads_ != Offloads::None) return writeOffloaded(buf);
  buf[0] = 0;
  buf[1] = 0;
  buf[2] = 0x08;  // ETH_P_IP, big-endian
  buf[3] = 0x00;
  return transfer("write", POLLOUT, true,
                  [&] { return ::write(fd_.get(), buf.data(), buf.size()); });
}

Result TunDevice::Flush() {
  if (offloads_ == Offloads::None || group_->empty()) return {};
  return writeGroup();
}

// A packet the kernel could not have sent (malformed, or larger than buf) is dropped, never an
// error: an error would end the caller's reading.
Expected<std::size_t> TunDevice::readOffloaded(std::span<uint8_t> buf, bool wait) {
  if (buf.size() <= infoLen) return fail("read " + name_ + ": buffer too small");
  for (;;) {
    while (split_.pending()) {
      if (std::size_t n = split_.next(buf.subspan(infoLen))) {
        std::memcpy(buf.data(), readBuf_.data(), infoLen);
        return infoLen + n;
      }
    }
    auto n = transfer("read", POLLIN, wait,
                      [&] { return ::read(fd_.get(), readBuf_.data(), readBuf_.size()); });
    if (!n || *n == 0) return n;
    if (*n <= headersLen) continue;
    VirtioNetHeader h;
    std::memcpy(&h, readBuf_.data() + infoLen, sizeof h);
    (void)split_.reset(std::span(readBuf_).subspan(headersLen, *n - headersLen), h);
  }
}

Expected<std::size_t> TunDevice::writeOffloaded(std::span<uint8_t> buf) {
  auto packet = buf.subspan(infoLen);
  if (group_->append(packet)) return buf.size();
  if (!group_->empty()) {
    if (auto r = writeGroup(); !r) return std::unexpected(r.error());
  }
  if (group_->start(packet)) return buf.size();
  if (auto r = writeWithHeaders(packet); !r) return std::unexpected(r.error());
  return buf.size();
}

Result TunDevice::writeWithHeaders(std::span<const uint8_t> packet) {
  // No flags, the protocol, and a virtio-net header of zeros: no offload asked for.
  uint8_t headers[headersLen] = {0, 0, 0x08, 0x00};
  if (!packet.empty() && (packet[0] >> 4) == 6) headers[2] = 0x86, headers[3] = 0xdd;
  iovec iov[2] = {{headers, sizeof headers}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  auto n = transfer("write", POLLOUT, true, [&] { return ::writev(fd_.get(), iov, 2); });
  if (!n) return std::unexpected(n.error());
  return {};
}

Result TunDevice::writeGroup() {
  auto whole = group_->take();
  auto n = transfer("write", POLLOUT, true,
                    [&] { return ::write(fd_.get(), whole.data(), whole.size()); });
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace veltrune
