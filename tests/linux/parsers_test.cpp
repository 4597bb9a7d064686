// The readers of system tool output and system files, against captured samples.
#include <gtest/gtest.h>

#include <tuple>

#include "service/net/linux/ip_addr_linux.h"
#include "service/net/linux/ip_route_linux.h"
#include "service/net/linux/os_linux.h"
#include "service/net/linux/paths_linux.h"
#include "service/net/linux/resolv_conf_linux.h"
#include "service/net/linux/resolvectl_linux.h"

namespace veltrune {
namespace {

// Feeds captured text, or plain values, to the functions that read system tool output and system
// files, and compares the results with fixed expectations. Since the samples are passed in as
// strings, no test here runs a command or needs root. The link tests build on each other: the
// first route test uses a stub to decide what a tunnel is, and a later one joins the real link
// parser, the tunnel check and the route parser. The remaining tests cover addresses, name
// servers, the system description and the data directory, with empty or missing input among their
// cases.
TEST(IpDefaultRoute, PicksThePhysicalRouteWithTheLowestMetric) {
  struct Case {
    const char* name;
    const char* table;
    std::string gateway, ifname;
  };
  // Where two usable routes compete, the table order must not decide: eth0 with metric 100 beats
  // wlan0 with 600 although it is listed second. The skipped routes are chosen to win if they were
  // let in: tun0 has metric 0, and the linkdown route shows no metric, which is how ip prints a
  // metric of 0.
  const Case cases[] = {
      {"plain", "default via 192.0.2.1 dev eth0 \n", "192.0.2.1", "eth0"},
      {"dhcp with metric", "default via 10.0.0.1 dev wlan0 proto dhcp src 10.0.0.5 metric 600 \n",
       "10.0.0.1", "wlan0"},
      {"lower metric wins",
       "default via 10.0.0.1 dev wlan0 proto dhcp metric 600\n"
       "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n",
       "192.0.2.1", "eth0"},
      {"tunnels skipped",
       "default dev vt0 scope link\ndefault dev tun0 scope link metric 0\n"
       "default dev wg0 scope link\ndefault via 192.0.2.1 dev enp3s0 metric 100\n",
       "192.0.2.1", "enp3s0"},
      {"only a tunnel", "default dev tun0 scope link\n", "", ""},
      {"link route has no gateway", "default dev ppp0 proto static scope link\n", "", "ppp0"},
      {"link down skipped",
       "default via 10.1.1.1 dev eth1 linkdown\ndefault via 10.0.0.1 dev eth0 metric 700\n",
       "10.0.0.1", "eth0"},
      {"multipath takes the first hop",
       "default proto static metric 100 \n\tnexthop via 10.0.0.1 dev eth0 weight 1 \n"
       "\tnexthop via 10.0.1.1 dev eth1 weight 1 \n",
       "10.0.0.1", "eth0"},
      {"nexthop object", "default nhid 12 via 192.0.2.1 dev eth0 proto static\n", "192.0.2.1",
       "eth0"},
      {"empty table", "", "", ""},
      {"not a default route", "unreachable default metric 4278198272\n", "", ""},
  };
  // The parser leaves the question of what is a tunnel to its caller, so a fixed list of names is
  // enough here and keeps these cases independent of the link parser.
  auto isTunnel = [](std::string_view dev) {
    return dev == "vt0" || dev == "tun0" || dev == "wg0";
  };
  for (const auto& c : cases) {
    // Two empty strings mean that no usable route was found. An empty gateway alone is a valid
    // result: the ppp0 route goes straight to the link, so only the interface name is filled in.
    DefaultRoute r = parseIpDefaultRoute(c.table, isTunnel);
    EXPECT_EQ(r.gateway, c.gateway) << c.name;
    EXPECT_EQ(r.ifname, c.ifname) << c.name;
  }
}

// Whether a link is a tunnel comes from what the kernel says it is, not from its name: "tun5"
// and "wg7" below are an Ethernet link and a veth, "eth9" is a TUN device.
TEST(IpTunnelLinks, DecidedByKindAndFlagsNotByName) {
  // Each link is one line, with a backslash where ip would otherwise break it. The kind is a word
  // in the last part, such as tun, veth or wireguard. The last two links mark the boundary: ptp0
  // shows no kind but is point-to-point with link/none and counts as a tunnel, while ppp0 is
  // point-to-point too, yet link/ppp with kind ppp does not.
  const char* links =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\\    "
      "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00 promiscuity 0 addrgenmode eui64\n"
      "2: tun5: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\\    "
      "link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff promiscuity 0 addrgenmode none\\    "
      "altname enp0s3\n"
      "3: wg7@tunveth: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\\    "
      "link/ether 2a:fe:3e:7d:b0:ba brd ff:ff:ff:ff:ff:ff promiscuity 0 \\    veth addrgenmode "
      "eui64\n"
      "4: eth9: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UNKNOWN\\  "
      "  link/none  promiscuity 0 minmtu 68 maxmtu 65535 \\    tun type tun pi off vnet_hdr off "
      "persist on\n"
      "5: tapx: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\\    link/ether "
      "c6:2f:76:45:9d:0c brd ff:ff:ff:ff:ff:ff promiscuity 0 \\    tun type tap pi off\n"
      "6: office: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN\\    "
      "link/none  promiscuity 0 \\    wireguard addrgenmode none\n"
      "7: ptp0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1400 qdisc noqueue state UNKNOWN\\    "
      "link/none  promiscuity 0\n"
      "8: ppp0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1492 qdisc fq_codel state UNKNOWN"
      "\\    link/ppp  promiscuity 0 \\    ppp\n";
  // Collecting the three fields into tuples checks count, order and values in one comparison. The
  // name must lose its peer suffix: "wg7@tunveth" is expected as "wg7", the form in which routes
  // name the device.
  std::vector<std::tuple<unsigned, std::string, bool>> got;
  for (const auto& l : parseLinks(links)) got.emplace_back(l.index, l.name, l.tunnel);
  EXPECT_EQ(got, (std::vector<std::tuple<unsigned, std::string, bool>>{{1, "lo", false},
                                                                       {2, "tun5", false},
                                                                       {3, "wg7", false},
                                                                       {4, "eth9", true},
                                                                       {5, "tapx", true},
                                                                       {6, "office", true},
                                                                       {7, "ptp0", true},
                                                                       {8, "ppp0", false}}));
  EXPECT_TRUE(parseLinks("").empty());

  // A default route through a physical link named like a tunnel is the physical route.
  auto parsed = parseLinks(links);
  // eth9 has the better metric, 0 against 100, so tun5 can only win if eth9 is recognised as a
  // tunnel from the parsed list. The empty last argument means that no device is our own, which
  // leaves kind and flags to decide.
  auto r = parseIpDefaultRoute(
      "default dev eth9 scope link metric 0\ndefault via 192.0.2.1 dev tun5 metric 100\n",
      [&](std::string_view dev) { return isTunnelLink(dev, parsed, {}); });
  EXPECT_EQ(r.gateway, "192.0.2.1");
  EXPECT_EQ(r.ifname, "tun5");
}

// Our own device counts as a tunnel even where the link list does not say it is one: by its
// interface index, which a rename keeps, and by its name only where an index is unknown. The
// links here show no kind and no point-to-point flag, so only the own-device rule can decide.
TEST(IpTunnelLinks, OwnDeviceByIndexThenByName) {
  // The list reflects a rename: index 7 is now called uplink, and the name vt0 belongs to index 9.
  // A check by name and a check by index therefore give opposite answers.
  const std::string links =
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\\    link/ether "
      "52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
      "7: uplink: <NOARP,UP,LOWER_UP> mtu 1400 state UNKNOWN\\    link/none  promiscuity 0\n"
      "9: vt0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\\    link/ether "
      "2a:fe:3e:7d:b0:ba brd ff:ff:ff:ff:ff:ff\n";
  struct Case {
    const char* name;
    std::string links;
    std::vector<OwnDevice> own;
    const char* dev;
    bool tunnel;
  };
  // With {"vt0", 7}, "uplink" is looked up as index 7 and matches, while "vt0" is found at index 9
  // and does not. Names are compared only when one side has no index: the link list is empty, or
  // our own index is 0, which stands for unknown.
  const Case cases[] = {
      {"ours, renamed from vt0 to uplink", links, {{"vt0", 7}}, "uplink", true},
      {"another link took our old name", links, {{"vt0", 7}}, "vt0", false},
      {"the physical link", links, {{"vt0", 7}}, "eth0", false},
      {"no link list: our exact name", "", {{"vt0", 7}}, "vt0", true},
      {"no link list: another name", "", {{"vt0", 7}}, "uplink", false},
      {"our index unknown: our exact name", links, {{"vt0", 0}}, "vt0", true},
      {"our index unknown: another name", links, {{"vt0", 0}}, "uplink", false},
      {"one of several of ours", links, {{"vt1", 8}, {"vt0", 7}}, "uplink", true},
      {"none of ours", links, {}, "uplink", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTunnelLink(c.dev, parseLinks(c.links), c.own), c.tunnel) << c.name;
  }
}

TEST(IpAddrs, GivesBackWhatDeletingNeeds) {
  auto addrs = parseIpv4Addrs(
      "7: vt0    inet 10.8.0.6 peer 10.8.0.1/32 scope global vt0\\       valid_lft forever "
      "preferred_lft forever\n"
      "7: vt0    inet 10.8.0.7/24 scope global secondary vt0\\       valid_lft forever\n");
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].local, "10.8.0.6");
  EXPECT_EQ(addrs[0].words, (std::vector<std::string>{"10.8.0.6", "peer", "10.8.0.1/32"}));
  EXPECT_EQ(addrs[1].local, "10.8.0.7");
  EXPECT_EQ(addrs[1].words, (std::vector<std::string>{"10.8.0.7/24"}));
  EXPECT_TRUE(parseIpv4Addrs("").empty());
}

// Seven lines look like name server entries and two addresses remain. Leading blanks and a
// trailing comment are accepted. The IPv6 server, the repeated address, the commented line and the
// longer keyword "nameservers" are dropped, and the order of first appearance is kept.
TEST(ResolvConf, ReadsIPv4NameServersOnly) {
  const char* text =
      "# generated by dhclient\n"
      "search lan example.net\n"
      "nameserver 192.0.2.53\n"
      "nameserver\t2001:db8::53\n"
      "  nameserver 10.0.0.1 # office\n"
      "nameserver 192.0.2.53\n"
      "nameservers 10.9.9.9\n"
      "#nameserver 10.7.7.7\n"
      "options edns0\n";
  EXPECT_EQ(resolvConfServers(text), (std::vector<std::string>{"192.0.2.53", "10.0.0.1"}));
}

// The text we write must pass two readers: the check that recognises it as ours, and the ordinary
// server parser. A file that merely names the tunnel's server is not ours, so the mark and not the
// address decides.
TEST(ResolvConf, OursIsMarkedAndReadable) {
  std::string ours = tunnelResolvConf({"10.8.0.1", "1.1.1.1"});
  EXPECT_TRUE(isTunnelResolvConf(ours));
  EXPECT_EQ(resolvConfServers(ours), (std::vector<std::string>{"10.8.0.1", "1.1.1.1"}));
  EXPECT_FALSE(isTunnelResolvConf("nameserver 10.8.0.1\n"));
}

TEST(Resolvectl, ReadsTheLinkAndGlobalServers) {
  // The sample holds the traps: a server name after "#", a port after ":", IPv6 addresses to leave
  // out, and eth01, whose name begins with eth0 and must not be taken for it.
  const char* out =
      "Global: 1.1.1.1#cloudflare-dns.com 2606:4700::1111\n"
      "Link 2 (eth0): 192.0.2.53 2001:db8::53 192.0.2.54:5353\n"
      "Link 3 (eth01): 198.51.100.1\n"
      "Link 7 (vt0): 10.8.0.1\n";
  EXPECT_EQ(resolvectlServers(out, "eth0", false),
            (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  // With the last argument true, the global servers come after those of the link, so the link's
  // own keep their precedence.
  EXPECT_EQ(resolvectlServers(out, "eth0", true),
            (std::vector<std::string>{"192.0.2.53", "192.0.2.54", "1.1.1.1"}));
  EXPECT_EQ(resolvectlServers(out, "vt0", false), (std::vector<std::string>{"10.8.0.1"}));
  EXPECT_TRUE(resolvectlServers(out, "wlan0", false).empty());
  // A link line without servers, and no global line, gives an empty list even when global servers
  // are asked for.
  EXPECT_TRUE(resolvectlServers("Link 2 (eth0):\n", "eth0", true).empty());
}

// VERSION_ID is used with or without quotes of either kind. Where it is absent, as in the Arch
// sample or an empty file, the kernel release takes its place. The machine names x86_64 and
// aarch64 become amd64 and arm64, and riscv64 passes through unchanged.
TEST(OSDescription, DistributionVersionOrKernelRelease) {
  struct Case {
    const char* osRelease;
    const char* machine;
    const char* want;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "x86_64",
       "Linux 12; amd64"},
      {"NAME=Fedora\nVERSION_ID=40\n", "aarch64", "Linux 40; arm64"},
      {"ID=ubuntu\nVERSION_ID='24.04'\n", "riscv64", "Linux 24.04; riscv64"},
      {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "x86_64", "Linux 6.18.4-arch1; amd64"},
      {"", "x86_64", "Linux 6.18.4-arch1; amd64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxOSDescription(c.osRelease, "6.18.4-arch1", c.machine), c.want) << c.osRelease;
  }
}

// User 0 gets the system directory whatever the other arguments say. For other users the second
// argument counts only when it is an absolute path; otherwise the directory is built under the
// home directory. With no home either, the result is a relative path.
TEST(DataDir, ByEffectiveUser) {
  EXPECT_EQ(linuxDataDir(0, "/x", "/root"), "/var/lib/veltrune");
  EXPECT_EQ(linuxDataDir(1000, "/home/a/.data", "/home/a"), "/home/a/.data/veltrune");
  EXPECT_EQ(linuxDataDir(1000, nullptr, "/home/a"), "/home/a/.local/share/veltrune");
  EXPECT_EQ(linuxDataDir(1000, "relative", "/home/a"), "/home/a/.local/share/veltrune");
  EXPECT_EQ(linuxDataDir(1000, nullptr, nullptr), ".local/share/veltrune");
}

}  // namespace
}  // namespace veltrune
