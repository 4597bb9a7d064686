// The kernel's routing messages on Linux: a netlink route socket subscribed to link, IPv4
// address and IPv4 route changes, read by a thread of its own that calls onMessage once per
// batch of relevant messages (the network watcher behind it settles bursts).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/error.h"

namespace veltrune {

class NetlinkWatch {
 public:
  // Opens and subscribes the socket and starts the reader thread.
  static Expected<std::unique_ptr<NetlinkWatch>> start(std::function<void()> onMessage);
  // Stops the reader thread and closes the socket.
  ~NetlinkWatch();

 private:
  NetlinkWatch(int fd, int wakeFd, std::function<void()> onMessage);
  void run();

  int fd_;
  int wakeFd_;
  std::function<void()> onMessage_;
  std::thread thread_;
};

// True when a buffer of netlink messages holds a link, IPv4 address or route change.
bool hasNetworkChange(const void* buf, std::size_t len);

}  // namespace veltrune
