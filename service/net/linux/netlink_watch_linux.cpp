// Threads: the reader thread owns the socket while it runs; the destructor (on the owner's
// thread) makes the wake descriptor readable and joins the reader; the descriptors close after.
// No lock: nothing is shared but the descriptors, which outlive the thread.
#include "service/net/linux/netlink_watch_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrune {

bool hasNetworkChange(const void* buf, std::size_t len) {
  int remaining = static_cast<int>(len);
  for (auto* h = static_cast<const nlmsghdr*>(buf); NLMSG_OK(h, remaining);
       h = NLMSG_NEXT(h, remaining)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
  }
  return false;
}

Expected<std::unique_ptr<NetlinkWatch>> NetlinkWatch::start(std::function<void()> onMessage) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fail(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(std::string("netlink bind: ") + std::strerror(errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(std::string("eventfd: ") + std::strerror(errno));
  std::unique_ptr<NetlinkWatch> w(
      new NetlinkWatch(std::move(fd), std::move(wake), std::move(onMessage)));
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

NetlinkWatch::NetlinkWatch(UniqueFd fd, UniqueFd wakeFd, std::function<void()> onMessage)
    : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), onMessage_(std::move(onMessage)) {}

NetlinkWatch::~NetlinkWatch() {
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void NetlinkWatch::run() {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The kernel dropped messages for us: something changed, so look again.
      if (errno == ENOBUFS) {
        onMessage_();
        continue;
      }
      return;
    }
    if (hasNetworkChange(buf, static_cast<std::size_t>(n))) onMessage_();
  }
}

}  // namespace veltrune
