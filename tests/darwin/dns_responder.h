// A tiny DNS server on 127.0.0.1 (UDP, a port the system picks) for lookup tests: it answers A
// queries for the names it knows with their addresses, and every other name with "no such
// name". It counts the queries it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace veltrune::testing {

class DnsResponder {
 public:
  // names: lower-case name -> IPv4 addresses in dotted-decimal form.
  explicit DnsResponder(std::map<std::string, std::vector<std::string>> names)
      : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    char x = 0;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &x, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      ++queries_;
      auto reply = answer(std::vector<uint8_t>(q, q + n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  std::vector<uint8_t> answer(const std::vector<uint8_t>& q) const {
    // The question: labels up to the root, then type and class.
    std::size_t i = 12;
    std::string name;
    while (i < q.size() && q[i] != 0) {
      std::size_t len = q[i++];
      if (i + len > q.size()) return {};
      if (!name.empty()) name += '.';
      for (std::size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(q[i + k]));
      i += len;
    }
    if (i + 5 > q.size()) return {};
    uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
    std::size_t questionEnd = i + 5;

    auto it = names_.find(name);
    std::vector<std::string> addrs;
    if (it != names_.end() && qtype == 1) addrs = it->second;
    uint8_t rcode = it == names_.end() ? 3 : 0;

    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    r[2] = 0x81;  // response, recursion desired
    r[3] = static_cast<uint8_t>(0x80 | rcode);
    r[4] = 0, r[5] = 1;                                   // one question
    r[6] = 0, r[7] = static_cast<uint8_t>(addrs.size());  // answers
    r[8] = r[9] = r[10] = r[11] = 0;                      // no others
    for (const auto& a : addrs) {
      in_addr v4{};
      ::inet_pton(AF_INET, a.c_str(), &v4);
      const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
      uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]};
      r.insert(r.end(), std::begin(rr), std::end(rr));
    }
    return r;
  }

  std::map<std::string, std::vector<std::string>> names_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

}  // namespace veltrune::testing
