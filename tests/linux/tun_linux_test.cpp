// The TUN device and the System's real commands against the kernel, inside a network namespace
// that each test makes for itself.
#include "service/net/linux/tun_linux.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

#include "common/sync.h"
#include "service/net/linux/net_linux.h"
#include "service/net/linux/netlink_watch_linux.h"
#include "service/net/sh.h"
#include "tests/linux/netns.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Exercises the TUN device, the system configuration commands, name resolution and the netlink
// watch against a live kernel. The fixture skips a test when the device node or root is missing,
// then runs its body on a thread inside a fresh network namespace. Tests there build the links
// they need with the ip helper, drive the code under test, and read the kernel's state back with
// the same helper. The namespace isolates the network but not the file system, so tests that
// configure the system point its file paths into a temporary directory.
constexpr const char* tunPath = "/dev/net/tun";

// A failing command is recorded as a test failure but does not stop the test, because the fatal
// assertions need a function returning void and this one returns the output. Commands that are
// meant to fail must call sh directly.
std::string ip(std::vector<std::string> args) {
  auto r = sh("/sbin/ip", args);
  EXPECT_TRUE(r.result) << errText(r.result);
  return r.output;
}

// The Internet checksum: add up the big-endian 16-bit words, fold the carries back in, and invert.
// For the words 0xffff and 0x0001 the sum is 0x10000, which folds to 1 and gives 0xfffe.
uint16_t checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP datagram (UDP checksum 0: none) behind 4 bytes of header room.
std::vector<uint8_t> udpPacket(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                               const std::string& payload) {
  // The vector starts out zeroed, and the fields not set below, the UDP checksum among them, rely
  // on that. For "pong" it holds 4 + 20 + 8 + 4 = 36 bytes, of which the IP total length counts
  // 32.
  std::vector<uint8_t> b(4 + 20 + 8 + payload.size());
  uint8_t* ip = b.data() + 4;
  uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
  // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  ip[2] = total >> 8;
  ip[3] = total & 0xff;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  for (int i = 0; i < 4; ++i) {
    // The addresses arrive in host order and are written highest byte first: 0x0a630002 becomes
    // 10, 99, 0, 2.
    ip[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    ip[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  // This has to come after the other header fields are set and while bytes 10 and 11 are still
  // zero. The kernel drops a packet whose header checksum is wrong, so a field changed later would
  // make the reply vanish.
  uint16_t c = checksum(ip, 20);
  ip[10] = c >> 8;
  ip[11] = c & 0xff;
  uint8_t* udp = ip + 20;
  udp[0] = sport >> 8;
  udp[1] = sport & 0xff;
  udp[2] = dport >> 8;
  udp[3] = dport & 0xff;
  // The UDP length includes its own 8-byte header, so "pong" gives 12.
  udp[4] = (8 + payload.size()) >> 8;
  udp[5] = (8 + payload.size()) & 0xff;
  std::memcpy(udp + 8, payload.data(), payload.size());
  return b;
}

class TunTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running at all, so the bodies can take root and
  // the device node for granted.
  void SetUp() override {
    if (::access(tunPath, F_OK) != 0) GTEST_SKIP() << tunPath << " is missing on this machine";
    if (::geteuid() != 0) GTEST_SKIP() << "creating interfaces needs root";
  }
  // The skip returns only from this helper, so a test should have nothing after its call to
  // inNetns. In the same way, a fatal assertion inside fn leaves just fn; the objects declared
  // there are then destroyed on the thread that is in the namespace.
  void inNetns(const std::function<void()>& fn) {
    if (auto why = testing::inFreshNetns(fn)) GTEST_SKIP() << *why;
  }
};

TEST_F(TunTest, PacketsCrossWithTheirHeader) {
  inNetns([] {
    auto dev = TunDevice::open(tunPath);
    ASSERT_TRUE(dev) << dev.error().text();
    std::string name = (*dev)->Name();
    EXPECT_THAT(name, ::testing::MatchesRegex("vt[0-9]+"));
    ip({"addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", name});
    ip({"link", "set", "dev", name, "up"});

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x0a630001);  // 10.99.0.1
    // The port is left at 0, so the kernel picks a free one. The getsockname call below reads it
    // back, as the reply has to be addressed to it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    peer.sin_addr.s_addr = htonl(0x0a630002);  // 10.99.0.2
    ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 4);

    // The kernel may send other packets first (IPv6 neighbour traffic); look for ours.
    std::vector<uint8_t> buf(2052);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      auto n = (*dev)->Read(buf);
      ASSERT_TRUE(n) << n.error().text();
      // The IP packet starts after the 4 header bytes, and the upper half of its first byte is the
      // version. Anything shorter than 4 + 20 + 8 bytes cannot hold an IPv4 UDP datagram.
      if (*n < 4 + 28 || buf[4] >> 4 != 4) continue;
      // Two zero bytes of flags, then 0x0800, the protocol number for IPv4 in network order.
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4),
                (std::vector<uint8_t>{0, 0, 0x08, 0x00}));
      // The destination address sits at offset 16 of the IP header. It contains a zero byte, hence
      // a comparison by length.
      EXPECT_EQ(std::memcmp(buf.data() + 4 + 16, "\x0a\x63\x00\x02", 4), 0);
      EXPECT_EQ(
          std::string(buf.begin() + static_cast<long>(*n) - 4, buf.begin() + static_cast<long>(*n)),
          "ping");
      seen = true;
    }
    ASSERT_TRUE(seen);

    // Source and destination are swapped against the datagram just read, and the target is the
    // port the kernel chose. Otherwise the socket would not receive it.
    auto reply = udpPacket(0x0a630002, 0x0a630001, 9, ntohs(local.sin_port), "pong");
    reply[0] = reply[1] = reply[2] = reply[3] = 0xee;  // Write sets the header itself
    auto w = (*dev)->Write(reply);
    ASSERT_TRUE(w) << w.error().text();
    // The count covers the 4 header bytes too: 36 for this packet, not 32.
    EXPECT_EQ(*w, reply.size());
    char got[16] = {};
    ASSERT_EQ(::recv(s, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "pong");
    ::close(s);
    EXPECT_TRUE((*dev)->Close());
    // Closing the device must take the interface with it. The command is expected to fail, so it
    // goes through sh and not through the helper, which would record a failure.
    EXPECT_THAT(sh("/sbin/ip", {"link", "show", name}).output, HasSubstr("does not exist"));
  });
}

TEST_F(TunTest, CloseWakesABlockedReadAtOnce) {
  inNetns([] {
    auto dev = TunDevice::open(tunPath);
    ASSERT_TRUE(dev) << dev.error().text();
    Device& d = **dev;
    // This is signalled just before Read is called, so Close may come while Read is blocked or
    // slightly ahead of it. The expected result is the same in both cases.
    std::promise<void> started;
    auto reading = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(2052);
      started.set_value();
      return d.Read(buf);
    });
    started.get_future().wait();
    ASSERT_TRUE(d.Close());
    // The five seconds are only an upper limit; the wait ends as soon as Read returns.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Closed));

    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(d.Read(buf));
    EXPECT_FALSE(d.Write(buf));
    // A second Close is an error to the caller, not a silent success, and Read and Write after
    // closing fail as well.
    auto again = d.Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "invalid argument");
  });
}

// The System's real commands against the kernel: a "physical" veth with a default route and
// our tunnel beside it.
TEST_F(TunTest, SystemConfiguresTheKernel) {
  inNetns([] {
    ip({"link", "add", "ph0", "type", "veth", "peer", "name", "ph1"});
    ip({"addr", "add", "192.0.2.2/24", "dev", "ph0"});
    ip({"link", "set", "ph0", "up"});
    // A veth end has a carrier only while its peer is up too. Without this, ph0 would count as
    // link down, and the default route through it with it.
    ip({"link", "set", "ph1", "up"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "ph0"});

    testing::TempDir dir;
    LinuxSys::Setup setup;
    setup.paths.dataDir = dir.path().string();
    setup.paths.routeState = (dir.path() / "routes").string();
    setup.paths.resolvConf = (dir.path() / "resolv.conf").string();
    setup.paths.resolvBackup = (dir.path() / "resolv.saved").string();
    setup.paths.resolvCreated = (dir.path() / "resolv.created").string();
    setup.root = true;
    LinuxSys sys({*Prefix::parse("198.51.100.0/24")}, setup);

    auto dev = sys.OpenDevice();
    ASSERT_TRUE(dev) << dev.error().text();
    std::string name = (*dev)->Name();
    ASSERT_TRUE(sys.Configure(name, "10.8.0.6", "10.8.0.1", 24, 1400));
    // The two halves cover all of IPv4 and are more specific than the default route. They take the
    // traffic without replacing that route, which must stay in place for finding the physical
    // gateway below.
    ASSERT_TRUE(sys.AddRoute(name, *Prefix::parse("0.0.0.0/1")));
    ASSERT_TRUE(sys.AddRoute(name, *Prefix::parse("128.0.0.0/1")));
    EXPECT_THAT(ip({"-4", "addr", "show", "dev", name}),
                HasSubstr("inet 10.8.0.6 peer 10.8.0.1/32"));
    EXPECT_THAT(ip({"link", "show", "dev", name}), HasSubstr("mtu 1400"));
    // The tunnel must carry no IPv6 address at all, not even a link-local one.
    EXPECT_EQ(ip({"-6", "addr", "show", "dev", name}), "");
    EXPECT_THAT(ip({"-4", "route", "show", "dev", name}), HasSubstr("10.8.0.0/24"));

    DefaultRoute r = sys.defaultRoute();
    EXPECT_EQ(r.gateway, "192.0.2.1");
    EXPECT_EQ(r.ifname, "ph0");

    // Both the server's address and the bypass prefix given to the constructor must now lead
    // through the physical gateway; being more specific than the two halves, they win over the
    // tunnel.
    sys.EnsureHostRoute(*IPAddr::parse("203.0.113.10"));
    EXPECT_THAT(ip({"-4", "route", "show", "203.0.113.10"}), HasSubstr("via 192.0.2.1 dev ph0"));
    EXPECT_THAT(ip({"-4", "route", "show", "198.51.100.0/24"}), HasSubstr("via 192.0.2.1 dev ph0"));

    // Another address from the server: the new one replaces the old, the routes stay.
    ASSERT_TRUE(sys.Configure(name, "10.8.0.7", "10.8.0.1", 32, 1400));
    std::string addrs = ip({"-4", "addr", "show", "dev", name});
    EXPECT_THAT(addrs, HasSubstr("inet 10.8.0.7 peer 10.8.0.1/32"));
    EXPECT_THAT(addrs, Not(HasSubstr("10.8.0.6")));
    // The halves are not added again after the second Configure, so finding them here shows that
    // changing the address kept them.
    std::string routes = ip({"-4", "route", "show", "dev", name});
    EXPECT_THAT(routes, HasSubstr("0.0.0.0/1"));
    EXPECT_THAT(routes, HasSubstr("128.0.0.0/1"));

    // A crash now leaves the host route and the state file; the next start removes them.
    LinuxSys next({}, setup);
    // The new object gets no bypass prefixes and shares only the paths with the first. What it has
    // to remove can therefore come only from the state file.
    next.CleanStale();
    EXPECT_EQ(ip({"-4", "route", "show", "203.0.113.10"}), "");
    EXPECT_EQ(ip({"-4", "route", "show", "198.51.100.0/24"}), "");

    ASSERT_TRUE((*dev)->Close());
    EXPECT_EQ(ip({"-4", "route", "show", "0.0.0.0/1"}), "");
  });
}

// The kernel, not the name, tells a tunnel from the physical network: a physical link called
// "tun9" carries the server's host route, our own TUN device (even as a better default route)
// does not. A bypass prefix that is the LAN's own connected route is not ours to delete.
TEST_F(TunTest, PhysicalLinkNamedLikeATunnelAndTheLansOwnRoute) {
  inNetns([] {
    ip({"link", "add", "tun9", "type", "veth", "peer", "name", "wg9"});
    ip({"addr", "add", "192.0.2.2/24", "dev", "tun9"});
    ip({"link", "set", "tun9", "up"});
    ip({"link", "set", "wg9", "up"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "tun9", "metric", "100"});

    testing::TempDir dir;
    LinuxSys::Setup setup;
    setup.paths.dataDir = dir.path().string();
    setup.paths.routeState = (dir.path() / "routes").string();
    setup.paths.resolvConf = (dir.path() / "resolv.conf").string();
    setup.paths.resolvBackup = (dir.path() / "resolv.saved").string();
    setup.paths.resolvCreated = (dir.path() / "resolv.created").string();
    LinuxSys sys({*Prefix::parse("192.0.2.0/24")}, setup);
    auto dev = sys.OpenDevice();
    ASSERT_TRUE(dev) << dev.error().text();
    std::string name = (*dev)->Name();
    ASSERT_TRUE(sys.Configure(name, "10.8.0.6", "10.8.0.1", 32, 1400));
    // Metric 10 beats the 100 of the physical route, so choosing by metric alone would return our
    // own tunnel as the default route.
    ip({"route", "add", "default", "dev", name, "metric", "10"});

    DefaultRoute r = sys.defaultRoute();
    EXPECT_EQ(r.gateway, "192.0.2.1");
    EXPECT_EQ(r.ifname, "tun9");

    // The kernel made this route itself when the address was added. Its text is kept so that the
    // end of the test can show it unchanged.
    std::string lan = ip({"-4", "route", "show", "192.0.2.0/24"});
    ASSERT_THAT(lan, HasSubstr("dev tun9 proto kernel"));
    sys.EnsureHostRoute(*IPAddr::parse("203.0.113.10"));
    EXPECT_THAT(ip({"-4", "route", "show", "203.0.113.10"}), HasSubstr("via 192.0.2.1 dev tun9"));
    std::ifstream state(setup.paths.routeState);
    std::string line, lines;
    while (std::getline(state, line)) lines += line + "\n";
    // The state file lists what is to be removed later. The bypass prefix is missing from it
    // because its route already existed, and that is what spares the LAN route in the removal
    // below.
    EXPECT_EQ(lines, "host 203.0.113.10\n");

    sys.RemoveHostRoute();
    EXPECT_EQ(ip({"-4", "route", "show", "203.0.113.10"}), "");
    EXPECT_EQ(ip({"-4", "route", "show", "192.0.2.0/24"}), lan);
    ASSERT_TRUE((*dev)->Close());
  });
}

// The physical network's server cannot be reached: one log line, then the system resolver
// (which knows "localhost" without asking anyone).
TEST_F(TunTest, ResolveFallsBackToTheSystemResolver) {
  inNetns([] {
    ip({"link", "set", "lo", "up"});
    testing::TempDir dir;
    std::ofstream(dir.path() / "resolv.conf") << "nameserver 192.0.2.53\n";
    testing::RecordingRunner tools;
    // The canned answer makes lo the physical link, with no gateway, in a namespace that has no
    // real default route. The lookup through that link therefore has no way to reach 192.0.2.53.
    tools.answer("ip -4 route show default", "default dev lo scope link");
    LinuxSys::Setup setup;
    setup.paths.resolvConf = (dir.path() / "resolv.conf").string();
    setup.paths.resolvBackup = (dir.path() / "saved").string();
    setup.paths.resolvCreated = (dir.path() / "created").string();
    setup.run = tools.runner();
    LinuxSys sys({}, setup);
    testing::LogCapture log;
    auto found = sys.Resolve("localhost");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_THAT(*found, ::testing::Contains(*IPAddr::parse("127.0.0.1")));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The text is compared only up to the reason for the failure, which depends on the error the
    // system reports.
    EXPECT_THAT(lines[0], ::testing::StartsWith("resolve via lo (192.0.2.53): lookup localhost: "));
  });
}

TEST_F(TunTest, NetlinkReportsLinkAndAddressChanges) {
  inNetns([] {
    OneSlot seen;
    auto watch = NetlinkWatch::start([&] { seen.trySend(); });
    ASSERT_TRUE(watch) << watch.error().text();
    // Loopback starts out down in a new namespace, so bringing it up is a real link change.
    ip({"link", "set", "lo", "up"});
    ASSERT_TRUE(waitFor(realClock(), seen, realClock().now() + std::chrono::seconds(5)));
    // Empties the slot; otherwise the second wait could be met by the notification already taken
    // for the link.
    seen.tryTake();
    ip({"addr", "add", "10.99.9.9/32", "dev", "lo"});
    ASSERT_TRUE(waitFor(realClock(), seen, realClock().now() + std::chrono::seconds(5)));
    watch->reset();  // stops the reader thread
  });
}

}  // namespace
}  // namespace veltrune
