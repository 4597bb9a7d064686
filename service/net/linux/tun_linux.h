// The Linux virtual interface: a TUN device from /dev/net/tun that keeps the kernel's 4-byte
// packet-information header (2 bytes of flags, then the protocol, 0x0800 for IPv4), so the
// engine's header room in every packet buffer is used as it is.
//
// Where the kernel takes them, the device runs with segmentation offloads (a virtio-net header
// on every packet, TSO for IPv4 and IPv6, USO where the kernel has it): one read then returns
// up to 64 KiB of one TCP stream, which Read hands out as ordinary packets of the interface's
// MTU one call at a time, and consecutive TCP segments of one flow given to Write are joined
// into one write that Flush (or the next packet that does not join) sends. Callers see plain
// packets either way. VELTRUNE_TUN_OFFLOAD=off in the environment keeps the plain device.
//
//   auto dev = TunDevice::open("/dev/net/tun");   // interface "vt0", "vt1", ... (kernel picks)
//   dev->Write(buf);    // buf[0..3] become 0,0,0x08,0x00; the IPv4 packet follows
//   dev->Flush();       // before waiting for more packets to write
//   dev->Close();       // the interface disappears with its addresses and routes
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "service/net/linux/gso_split.h"
#include "service/net/linux/tcp_coalescer.h"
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
  Result Flush() override;

  // Which path runs: "offloads (TSO, USO)", "offloads (TSO)" or "plain packets", for the log.
  std::string_view mode() const;

  // For a caller that runs its own poll loop (one thread, no Close racing with it): reads one
  // packet if one is waiting, never waits; 0 when none is. readableFd() is what to poll for
  // POLLIN.
  Expected<std::size_t> TryRead(std::span<uint8_t> buf);
  int readableFd() const { return fd_.get(); }
  // Whether Read or TryRead has packets of the last read left to hand out (readableFd() need
  // not be readable for them).
  bool readPending() const { return split_.pending(); }

 private:
  enum class Offloads { None, Tcp, TcpUdp };

  TunDevice(UniqueFd fd, UniqueFd wakeFd, std::string name, Offloads offloads);
  // Registers a Read or Write in progress; fails once the device is closed.
  Result enter();
  void leave();
  template <class Call>
  Expected<std::size_t> transfer(const char* verb, short events, bool wait, Call call);
  // Waits until fd is ready for events or the device is closed.
  Result waitReady(short events);
  Error closedErr() const;
  Expected<std::size_t> readOffloaded(std::span<uint8_t> buf, bool wait);
  Expected<std::size_t> writeOffloaded(std::span<uint8_t> buf);
  // Writes an IP packet behind a packet-information and a virtio-net header of its own.
  Result writeWithHeaders(std::span<const uint8_t> packet);
  Result writeGroup();

  UniqueFd fd_;
  UniqueFd wakeFd_;  // an eventfd that Close makes readable for good
  std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;

  const Offloads offloads_;
  // The reading thread's: the last read (headers, then up to 64 KiB of packet) and what is
  // left of it to hand out.
  std::vector<uint8_t> readBuf_;
  GsoSplitter split_;
  // The writing thread's: TCP segments held back to be written as one.
  std::unique_ptr<TcpCoalescer> group_;
};

}  // namespace veltrune
