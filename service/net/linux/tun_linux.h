// The Linux virtual interface: a TUN device from /dev/net/tun that keeps the kernel's 4-byte
// packet-information header (2 bytes of flags, then the protocol, 0x0800 for IPv4), so the
// engine's header room in every packet buffer is used as it is.
//
//   auto dev = TunDevice::open("/dev/net/tun");   // interface "vt0", "vt1", ... (kernel picks)
//   dev->Write(buf);    // buf[0..3] become 0,0,0x08,0x00; the IPv4 packet follows
//   dev->Close();       // the interface disappears with its addresses and routes
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/net/system.h"

namespace veltrune {

// The error text when the process lacks the right to create an interface.
inline constexpr const char* needRootText = "ต้องใช้สิทธิ์ผู้ดูแลระบบ (root)";

class TunDevice final : public Device {
 public:
  // Creates a new interface that the kernel names from namePrefix and the next free number
  // ("vt0", "vt1", ...). The descriptor is close-on-exec (tools started later must not keep the
  // interface alive) and non-blocking.
  static Expected<std::unique_ptr<TunDevice>> open(const std::string& devicePath,
                                                   std::string_view namePrefix = "vt");

  ~TunDevice() override;

  Result Close() override;
  std::string Name() const override { return name_; }
  Expected<std::size_t> Read(std::span<uint8_t> buf) override;
  Expected<std::size_t> Write(std::span<uint8_t> buf) override;

  // For a caller that runs its own poll loop (one thread, no Close racing with it): reads one
  // packet if one is waiting, never waits; 0 when none is. readableFd() is what to poll for
  // POLLIN.
  Expected<std::size_t> TryRead(std::span<uint8_t> buf);
  int readableFd() const { return fd_; }

 private:
  TunDevice(int fd, int wakeFd, std::string name);
  // Registers a Read or Write in progress; fails once the device is closed.
  Result enter();
  void leave();
  template <class Call>
  Expected<std::size_t> transfer(const char* verb, short events, bool wait, Call call);
  // Waits until fd is ready for events or the device is closed.
  Result waitReady(short events);
  Error closedErr() const;

  int fd_;
  int wakeFd_;  // an eventfd that Close makes readable for good
  std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
};

}  // namespace veltrune
