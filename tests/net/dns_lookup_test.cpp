// The direct DNS lookup against dnsmasq on loopback: answers, the server order of new
// connections, the TCP path of a truncated answer, the socket hook, and the time bound.
#include "service/net/dns_lookup.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

extern char** environ;

namespace veltrune {
namespace {

using ::testing::ElementsAre;

constexpr const char* dnsmasqPath = "/usr/sbin/dnsmasq";

// A UDP socket on 127.0.0.2 that takes queries and never answers; its port (learned from
// the kernel) is the port every server of a test listens on.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[512];
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
        if (stop_) return;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<int> queries_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// dnsmasq on 127.0.0.1 at the given port: vpn.test has one address, big.test forty (too many
// for one UDP answer), other names under test do not exist.
class Dnsmasq {
 public:
  explicit Dnsmasq(uint16_t port) {
    std::vector<std::string> args = {dnsmasqPath,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port),
                                     "--local=/test/",
                                     "--address=/vpn.test/192.0.2.44",
                                     "--pid-file="};
    for (int i = 1; i <= 40; ++i)
      args.push_back("--host-record=big.test,198.51.100." + std::to_string(i));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, dnsmasqPath, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Dnsmasq() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits until it answers (it may also have failed to bind the port).
  bool ready(uint16_t port) {
    if (pid_ <= 0) return false;
    DirectLookup how{
        {"127.0.0.1"}, nullptr, std::chrono::seconds(1), std::chrono::milliseconds(300), port};
    for (int i = 0; i < 50; ++i) {
      if (lookupDirect("vpn.test", how)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still starting
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class DnsLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(dnsmasqPath, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    // The silent server's port may be taken on 127.0.0.1; try a few.
    for (int i = 0; i < 5; ++i) {
      silent = std::make_unique<SilentServer>();
      dnsmasq = std::make_unique<Dnsmasq>(silent->port());
      if (dnsmasq->ready(silent->port())) return;
    }
    FAIL() << "dnsmasq did not start";
  }

  DirectLookup how(std::vector<std::string> servers) {
    DirectLookup h;
    h.servers = std::move(servers);
    h.port = silent->port();
    return h;
  }

  std::unique_ptr<SilentServer> silent;
  std::unique_ptr<Dnsmasq> dnsmasq;
};

TEST_F(DnsLookupTest, AnswersThroughPreparedSockets) {
  std::atomic<int> prepared = 0, connectedEarly = 0;
  auto h = how({"127.0.0.1"});
  h.prepareSocket = [&](int fd) {
    ++prepared;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ++connectedEarly;
    return true;
  };
  auto r = lookupDirect("vpn.test", h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, ElementsAre(*IPAddr::parse("192.0.2.44")));
  EXPECT_GE(prepared, 1);
  EXPECT_EQ(connectedEarly, 0) << "prepareSocket must run before connect";
}

TEST_F(DnsLookupTest, TruncatedAnswerIsFetchedOverTCP) {
  std::atomic<int> streams = 0;
  auto h = how({"127.0.0.1"});
  h.prepareSocket = [&](int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    if (type == SOCK_STREAM) ++streams;
    return true;
  };
  auto r = lookupDirect("big.test", h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 40u);
  EXPECT_EQ(streams, 1);
}

TEST_F(DnsLookupTest, EachNewConnectionGoesToTheNextServer) {
  // c-ares would ask the first server again and again; the first connection goes to the
  // silent one, and the retry's new connection to the next one, which answers.
  auto r = lookupDirect("vpn.test", how({"127.0.0.2", "127.0.0.1"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, ElementsAre(*IPAddr::parse("192.0.2.44")));
  EXPECT_EQ(silent->queries(), 1);
}

TEST_F(DnsLookupTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    bool refuseSockets;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"no such name", {"127.0.0.1"}, false, "nosuch.test", "lookup nosuch.test: no such host"},
      {"nobody answers in time", {"127.0.0.2"}, false, "vpn.test", "lookup vpn.test: i/o timeout"},
      {"sockets refused", {"127.0.0.1"}, true, "vpn.test", nullptr},
      {"no IPv4 server",
       {"fd00::53", "dns.example"},
       false,
       "vpn.test",
       "lookup vpn.test: no IPv4 DNS server"},
  };
  for (const auto& c : cases) {
    auto h = how(c.servers);
    h.lookupTimeout = std::chrono::milliseconds(400);
    if (c.refuseSockets) h.prepareSocket = [](int) { return false; };
    auto start = std::chrono::steady_clock::now();
    auto r = lookupDirect(c.host, h);
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

}  // namespace
}  // namespace veltrune
