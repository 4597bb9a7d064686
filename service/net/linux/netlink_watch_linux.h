// The kernel's routing messages on Linux: a netlink route socket subscribed to link, IPv4
// address and IPv4 route changes, read by a thread of its own that calls onMessage once per
// batch of relevant messages (the network watcher behind it settles bursts).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace veltrune {

class NetlinkWatch {
 public:
  // Opens and subscribes the socket and starts the reader thread.
  static Expected<std::unique_ptr<NetlinkWatch>> start(std::function<void()> onMessage);
  // Stops the reader thread and closes the socket.
  ~NetlinkWatch();

 private:
  NetlinkWatch(UniqueFd fd, UniqueFd wakeFd, std::function<void()> onMessage);
  void run();

  UniqueFd fd_;
  UniqueFd wakeFd_;
  std::function<void()> onMessage_;
  std::thread thread_;
};

// True when a buffer of netlink messages holds a link, IPv4 address or route change.
bool hasNetworkChange(const void* buf, std::size_t len);

}  // namespace veltrune
