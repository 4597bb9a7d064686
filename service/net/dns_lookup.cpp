// One lookup runs on the caller's thread from start to end: the c-ares channel, its sockets
// and the socket hooks below belong to that thread alone, so nothing here is locked.
//
// c-ares decides when it needs a new connection; the hooks decide where it goes. Every socket
// is opened here (IPv4 only) and handed to prepareSocket before anything else happens to it,
// and every connect is sent to the next server of the list in turn, whatever server c-ares had
// in mind. Answers on a redirected UDP socket are reported as coming from the address c-ares
// connected to, since it drops datagrams from any other source.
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

#include "common/sockets.h"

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
  int fd = openSocket(AF_INET, type, protocol);
  if (fd < 0) return ARES_SOCKET_BAD;
  if (h->how->prepareSocket && !h->how->prepareSocket(fd)) {
    ::close(fd);
    errno = EACCES;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void* user) {
  static_cast<Hooks*>(user)->redirects.erase(fd);
  return ::close(fd);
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

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* /*user*/) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &m, kSendFlags);
}

const ares_socket_functions socketHooks = {openQuerySocket, closeSocket, connectSocket, receiveFrom,
                                           sendVector};

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

void onHost(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (status != ARES_SUCCESS || !host || host->h_addrtype != AF_INET) return;
  for (char** a = host->h_addr_list; *a; ++a) {
    uint32_t v;
    std::memcpy(&v, *a, 4);
    out->addrs.push_back(IPAddr::v4(ntohl(v)));
  }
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
  ares_options opts{};
  opts.timeout = 1000;  // per try, in milliseconds; the deadline bounds the whole lookup
  opts.tries = 4;
  char lookups[] = "b";  // DNS only, no hosts file
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  int rc =
      ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) return failed(ares_strerror(rc));
  struct ChannelGuard {
    ares_channel c;
    ~ChannelGuard() { ares_destroy(c); }
  } guard{channel};

  if (rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
    return failed(ares_strerror(rc));
  }
  ares_set_socket_functions(channel, &socketHooks, &hooks);

  Outcome out;
  ares_gethostbyname(channel, name.c_str(), AF_INET, onHost, &out);
  while (!out.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= hooks.deadline) {
      ares_cancel(channel);  // calls onHost with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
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
