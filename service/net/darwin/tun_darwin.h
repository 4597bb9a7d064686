// The utun virtual interface: a kernel-control socket whose datagrams are the interface's
// packets, each behind a 4-byte address family in network byte order.
//
//   auto dev = openUtun();              // utun4, say; gone with its routes once closed
//   dev.value()->Write(buf);           // buf[4..] holds an IPv4 packet
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "service/net/system.h"

namespace veltrune {

// Threads: one reader (Read), one writer (Write) and any thread calling Close. mu_ guards
// closed_ and users_ (the calls that are inside the descriptor); it is never held while
// reading, writing or waiting for the descriptor. Close wakes blocked calls through the wake
// pipe and closes the descriptor only once no call is left inside it.
class utun final : public Device {
 public:
  // Takes fd, an open utun control socket named name: makes it close-on-exec and
  // non-blocking. On failure fd is closed.
  static Expected<std::unique_ptr<utun>> adopt(UniqueFd fd, std::string name);
  ~utun() override;

  Result Close() override;
  std::string Name() const override { return name_; }
  Expected<std::size_t> Read(std::span<uint8_t> buf) override;
  Expected<std::size_t> Write(std::span<uint8_t> buf) override;
  Result Flush() override { return {}; }  // every Write goes to the kernel at once

 private:
  utun(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, std::string name);
  bool enter();
  void leave();
  // One read or write, waiting (without blocking other threads) while the descriptor is not
  // ready; a full interface queue (ENOBUFS) fails the write, so the packet is dropped.
  Expected<std::size_t> transfer(std::span<uint8_t> buf, bool writing);
  // Waits until fd is ready for events; false once the device is being closed.
  bool waitReady(short events);
  Error closedFailure(const char* op) const;

  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int users_ = 0;
};

// The error of a failed connect to the utun control: a missing privilege gets its own text.
Error utunConnectError(int err);

// Opens a new utun interface; the kernel picks the next free unit. macOS only.
Expected<std::unique_ptr<Device>> openUtun();

}  // namespace veltrune
