// One lookup runs on the caller's thread from start to end: the c-ares channel, its sockets
// and the socket hooks below belong to that thread alone, so nothing here is locked.
//
// c-ares decides when it needs a new connection; the hooks decide where it goes. Every socket
// is opened here (IPv4 only) and handed to prepareSocket before anything else happens to it,
// and every connect is sent to the next server of the list in turn, whatever server c-ares had
// in mind. Answers on a redirected UDP socket are reported as coming from the address c-ares
// connected to, since it drops datagrams from any other source.
//
// The lookup is ares_getaddrinfo (IPv4 only, DNS only); c-ares tells which sockets it waits on
// through the socket-state callback, and the loop polls exactly those. Both work the same from
// the c-ares of Debian 12 (1.18) to current ones; only the way the socket hooks are handed over
// changed in 1.34, which is chosen by the version below.
#include "service/net/dns_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/scope_exit.h"
#include "common/sockets.h"
#include "common/unique_fd.h"

namespace veltrune {
namespace {

struct Redirect {
  sockaddr_storage asked{};  // where c-ares meant to connect
  socklen_t askedLen = 0;
};

struct Hooks {
  const DirectLookup* how;
  std::vector<sockaddr_in> targets;
  std::size_t next = 0;  // the server of the next new connection
  TimePoint deadline;
  std::map<ares_socket_t, Redirect> redirects;
};

ares_socket_t openQuerySocket(int /*family*/, int type, int protocol, void* user) {
  auto* h = static_cast<Hooks*>(user);
  UniqueFd fd(openSocket(AF_INET, type, protocol));
  if (!fd) return ARES_SOCKET_BAD;
  if (h->how->prepareSocket && !h->how->prepareSocket(fd.get())) {
    errno = EACCES;
    return ARES_SOCKET_BAD;
  }
  return fd.release();  // c-ares owns it now and hands it back to closeSocket
}

int closeSocket(ares_socket_t fd, void* user) {
  static_cast<Hooks*>(user)->redirects.erase(fd);
  return UniqueFd(fd).close();
}

// Connects a non-blocking socket within the connect bound (and the lookup's deadline).
int connectBounded(int fd, const sockaddr_in& to, Hooks& h) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  auto limit = std::min(std::chrono::steady_clock::now() + h.how->connectTimeout, h.deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit - std::chrono::steady_clock::now());
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  if (n == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (n < 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* h = static_cast<Hooks*>(user);
  Redirect r;
  r.askedLen = std::min<socklen_t>(len, sizeof r.asked);
  std::memcpy(&r.asked, addr, r.askedLen);
  h->redirects[fd] = r;
  const sockaddr_in& to = h->targets[h->next++ % h->targets.size()];
  return connectBounded(fd, to, *h);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* fromLen, void* user) {
  auto* h = static_cast<Hooks*>(user);
  // The socket is connected, so the kernel delivers only the chosen server's datagrams.
  ssize_t n = ::recv(fd, buf, len, flags);
  if (n >= 0 && from && fromLen) {
    auto it = h->redirects.find(fd);
    if (it != h->redirects.end()) {
      socklen_t copy = std::min<socklen_t>(*fromLen, it->second.askedLen);
      std::memcpy(from, &it->second.asked, copy);
      *fromLen = copy;
    } else {
      *fromLen = 0;
    }
  }
  return n;
}

ares_ssize_t sendBuffer(ares_socket_t fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, kSendFlags);
}

#if ARES_VERSION >= 0x012200
// c-ares 1.34 and later.
int setOption(ares_socket_t, ares_socket_opt_t, const void*, ares_socklen_t, void*) {
  errno = ENOSYS;  // no option is needed: c-ares then goes on without it
  return -1;
}

int connectSocketEx(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len,
                    unsigned int /*flags*/, void* user) {
  return connectSocket(fd, addr, len, user);
}

ares_ssize_t sendTo(ares_socket_t fd, const void* buf, size_t len, int /*flags*/,
                    const sockaddr* /*to*/, ares_socklen_t /*toLen*/, void* /*user*/) {
  return sendBuffer(fd, buf, len);  // connected: the destination is the one chosen above
}

const ares_socket_functions_ex socketHooks = {1,
                                              ARES_SOCKFUNC_FLAG_NONBLOCKING,
                                              openQuerySocket,
                                              closeSocket,
                                              setOption,
                                              connectSocketEx,
                                              receiveFrom,
                                              sendTo,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr};

bool installHooks(ares_channel channel, Hooks& hooks) {
  return ares_set_socket_functions_ex(channel, &socketHooks, &hooks) == ARES_SUCCESS;
}
#else
ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* /*user*/) {
  if (count == 1) return sendBuffer(fd, iov[0].iov_base, iov[0].iov_len);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &m, kSendFlags);
}

const ares_socket_functions socketHooks = {openQuerySocket, closeSocket, connectSocket, receiveFrom,
                                           sendVector};

bool installHooks(ares_channel channel, Hooks& hooks) {
  ares_set_socket_functions(channel, &socketHooks, &hooks);
  return true;
}
#endif

// The sockets c-ares waits on and for what, kept up to date by its socket-state callback.
using Interest = std::map<ares_socket_t, short>;

void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& interest = *static_cast<Interest*>(data);
  short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  if (events == 0) {
    interest.erase(fd);
  } else {
    interest[fd] = events;
  }
}

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

void onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (status == ARES_SUCCESS && info) {
    for (auto* n = info->nodes; n; n = n->ai_next) {
      if (n->ai_family != AF_INET || !n->ai_addr) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      out->addrs.push_back(IPAddr::v4(ntohl(sin->sin_addr.s_addr)));
    }
  }
  if (info) ares_freeaddrinfo(info);
}

std::string statusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
      return "i/o timeout";
    default:
      return ares_strerror(status);
  }
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

Expected<std::vector<IPAddr>> lookupDirect(const std::string& name, const DirectLookup& how) {
  auto failed = [&](const std::string& why) { return fail("lookup " + name + ": " + why); };
  Hooks hooks;
  hooks.how = &how;
  hooks.deadline = std::chrono::steady_clock::now() + how.lookupTimeout;
  std::string csv;
  for (const auto& s : how.servers) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(how.port);
    if (::inet_pton(AF_INET, s.c_str(), &a.sin_addr) != 1) continue;
    hooks.targets.push_back(a);
    if (!csv.empty()) csv += ',';
    csv += s + ":" + std::to_string(how.port);
  }
  if (hooks.targets.empty()) return failed("no IPv4 DNS server");

  initLibrary();
  Interest interest;
  ares_options opts{};
  opts.timeout = 1000;  // per try, in milliseconds; the deadline bounds the whole lookup
  opts.tries = 4;
  char lookups[] = "b";  // DNS only, no hosts file
  opts.lookups = lookups;
  opts.sock_state_cb = onSocketState;
  opts.sock_state_cb_data = &interest;
  ares_channel channel = nullptr;
  int rc = ares_init_options(
      &channel, &opts,
      ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) return failed(ares_strerror(rc));
  ScopeExit destroyChannel([channel] { ares_destroy(channel); });

  if (rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
    return failed(ares_strerror(rc));
  }
  if (!installHooks(channel, hooks)) return failed("socket hooks refused");

  Outcome out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would connect to every answer, unbound
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, onAddresses, &out);
  while (!out.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= hooks.deadline) {
      ares_cancel(channel);  // calls onAddresses with ARES_ECANCELLED
      break;
    }
    std::vector<pollfd> fds;
    for (const auto& [fd, events] : interest) fds.push_back({fd, events, 0});
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(hooks.deadline - now);
    timeval max{static_cast<time_t>(left.count() / 1000000),
                static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    timeval* t = ares_timeout(channel, &max, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) return failed(std::strerror(errno));
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (out.status != ARES_SUCCESS) return failed(statusText(out.status));
  if (out.addrs.empty()) return failed("no such host");
  return out.addrs;
}

}  // namespace veltrune
