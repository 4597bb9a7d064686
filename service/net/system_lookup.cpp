// The system resolver with a time limit. getaddrinfo cannot be interrupted, so it runs on a
// helper thread of its own; the caller waits for its one-shot answer or the limit, whichever
// comes first, and a helper that is still busy after the limit finishes on its own and drops
// its answer. The answer is shared between the two threads and guarded by its own mutex.
#include "service/net/system_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sync.h"

namespace veltrune {

namespace {

struct LookupAnswer {
  OneShot done;
  std::mutex mu;
  Expected<std::vector<IPAddr>> result{std::vector<IPAddr>{}};  // mu
};

Expected<std::vector<IPAddr>> getaddrinfoV4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return fail("lookup " + name + ": " + why);
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IPAddr::v4(ntohl(sa->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      if (auto v4 = IPAddr::v6(b); v4.is4In6()) out.push_back(*v4.unmap());
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("lookup " + name + ": no such host");
  return out;
}

}  // namespace

Expected<std::vector<IPAddr>> lookupSystem(const std::string& name, Duration limit) {
  auto answer = std::make_shared<LookupAnswer>();
  std::thread([answer, name] {
    auto r = getaddrinfoV4(name);
    {
      std::lock_guard lock(answer->mu);
      answer->result = std::move(r);
    }
    answer->done.set();
  }).detach();

  if (!waitFor(realClock(), answer->done, std::chrono::steady_clock::now() + limit)) {
    return fail("lookup " + name + ": i/o timeout", ErrorKind::Timeout);
  }
  std::lock_guard lock(answer->mu);
  return answer->result;
}

}  // namespace veltrune
