// Threads: any engine thread, the service's threads and the network watcher's thread call in.
// mu_ guards deviceID_ and ownDevices_ and is held only to read or change them (and while
// DeviceID reads or creates its file). The host routes and the DNS object have their own locks;
// none is ever held together with another.
#include "service/net/linux/net_linux.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/format.h"
#include "service/log/log.h"
#include "service/net/device_id.h"
#include "service/net/linux/ip_addr_linux.h"
#include "service/net/linux/ip_route_linux.h"
#include "service/net/linux/netlink_watch_linux.h"
#include "service/net/linux/os_linux.h"
#include "service/net/linux/route_commands_linux.h"
#include "service/net/linux/tun_linux.h"
#include "service/net/netwatch.h"
#include "service/net/physical_resolve.h"

namespace veltrune {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first IPv4 address of the interface, from the kernel's interface list.
std::string firstIPv4(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (ifname.empty() || ::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || ifname != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      found = IPAddr::v4(ntohl(in->sin_addr.s_addr)).text();
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      if (auto v4 = IPAddr::v6(b).unmap(); v4 && IPAddr::v6(b).is4In6()) found = v4->text();
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::unique_ptr<PlatformSystem> newSystem(std::vector<Prefix> bypass) {
  LinuxSys::Setup setup;
  setup.root = ::geteuid() == 0;
  return std::make_unique<LinuxSys>(std::move(bypass), std::move(setup));
}

LinuxSys::LinuxSys(std::vector<Prefix> bypass, Setup setup)
    : s_(std::move(setup)),
      dns_(s_.paths, s_.run, s_.dnsVerifyPause, *s_.clock),
      routes_(std::make_unique<LinuxRouteCommands>(s_.paths.ip), s_.run, s_.paths.routeState,
              std::move(bypass)) {}

LinuxSys::~LinuxSys() = default;

Expected<std::unique_ptr<Device>> LinuxSys::OpenDevice() {
  auto dev = TunDevice::open(s_.paths.tunDevice, tunNamePrefix);
  if (!dev) return std::unexpected(dev.error());
  Logf("tun {}: {}", (*dev)->Name(), (*dev)->mode());
  // Known by its index from now on, which a rename keeps (0, and so by name, if it is gone).
  OwnDevice own{(*dev)->Name(), ::if_nametoindex((*dev)->Name().c_str())};
  {
    std::lock_guard lock(mu_);
    // An earlier device of ours by this name is closed or renamed, since the kernel gave the
    // name to this one; replacing it keeps the list as short as the names ever used.
    std::erase_if(ownDevices_, [&](const OwnDevice& d) { return d.name == own.name; });
    ownDevices_.push_back(std::move(own));
  }
  return std::unique_ptr<Device>(std::move(*dev));
}

Result LinuxSys::Configure(const std::string& ifname, const std::string& local,
                           const std::string& peer, int prefixLen, int mtu) {
  const std::string& ip = s_.paths.ip;
  // A new address is added before the old one goes: routes into the interface survive only
  // while it keeps an address, and the old one must not take the new one with it.
  std::ofstream(s_.paths.ipv4Conf + "/" + ifname + "/promote_secondaries") << "1\n";
  // Only IPv4 crosses the tunnel; without IPv6 on the interface the kernel sends it none of
  // its own IPv6 chatter either.
  std::ofstream(s_.paths.ipv6Conf + "/" + ifname + "/disable_ipv6") << "1\n";
  auto old = parseIpv4Addrs(s_.run(ip, {"-4", "-o", "addr", "show", "dev", ifname}).output);
  bool present = false;
  for (const auto& a : old) present = present || a.local == local;
  if (!present) {
    if (auto r = s_.run(ip, {"addr", "add", local, "peer", peer, "dev", ifname}).result; !r) {
      return r;
    }
  }
  for (const auto& a : old) {
    if (a.local == local) continue;
    std::vector<std::string> args = {"addr", "del"};
    args.insert(args.end(), a.words.begin(), a.words.end());
    args.insert(args.end(), {"dev", ifname});
    if (auto r = s_.run(ip, args).result; !r) Logf("{}", r.error());
  }
  if (auto r = s_.run(ip, {"link", "set", "dev", ifname, "mtu", std::to_string(mtu), "up"}).result;
      !r) {
    return r;
  }
  if (auto addr = IPAddr::parse(local); addr && addr->is4() && prefixLen < 32) {
    Prefix subnet = Prefix(*addr, prefixLen).masked();
    if (auto r = s_.run(ip, {"route", "add", subnet.text(), "dev", ifname}).result; !r) {
      Logf("{}", r.error());
    }
  }
  return {};
}

Result LinuxSys::AddRoute(const std::string& ifname, const Prefix& prefix) {
  return s_.run(s_.paths.ip, {"route", "add", prefix.text(), "dev", ifname}).result;
}

Result LinuxSys::DelRoute(const std::string& ifname, const Prefix& prefix) {
  return s_.run(s_.paths.ip, {"route", "del", prefix.text(), "dev", ifname}).result;
}

std::vector<OwnDevice> LinuxSys::ownDevices() {
  std::lock_guard lock(mu_);
  return ownDevices_;
}

// A default route into a tunnel (ours, or another VPN's) is not the physical network, whatever
// the link is called; the kernel's link list tells which links are tunnels.
DefaultRoute LinuxSys::defaultRoute() {
  auto out = s_.run(s_.paths.ip, {"-4", "route", "show", "default"});
  if (!out.result || out.output.empty()) return {};
  auto links = parseLinks(s_.run(s_.paths.ip, {"-d", "-o", "link", "show"}).output);
  auto own = ownDevices();
  return parseIpDefaultRoute(
      out.output, [&](std::string_view ifname) { return isTunnelLink(ifname, links, own); });
}

void LinuxSys::EnsureHostRoute(const IPAddr& server) {
  routes_.Ensure(server, [this] { return defaultRoute(); });
}

void LinuxSys::RemoveHostRoute() { routes_.Remove(); }

void LinuxSys::CleanStale() {
  routes_.CleanStale();
  if (s_.root) dns_.cleanStale();
}

Result LinuxSys::SetDNS(const std::string& ifname, const std::vector<std::string>& servers) {
  return dns_.set(ifname, servers);
}

void LinuxSys::ClearDNS() { dns_.clear(); }

std::vector<std::string> LinuxSys::physicalDNS(const std::string& ifname) {
  return dns_.physicalServers(ifname);
}

std::string LinuxSys::DeviceID() {
  std::lock_guard lock(mu_);
  if (deviceID_.empty()) deviceID_ = loadDeviceID(s_.paths.dataDir);
  return deviceID_;
}

std::string LinuxSys::OSDescription() {
  std::string osRelease = readText(s_.paths.osRelease);
  if (osRelease.empty()) osRelease = readText(s_.paths.osReleaseFallback);
  utsname u{};
  ::uname(&u);
  return linuxOSDescription(osRelease, u.release, u.machine);
}

Expected<std::vector<IPAddr>> LinuxSys::Resolve(const std::string& name) {
  PhysicalLookup how;
  how.bind = [](int fd, const std::string& ifname, unsigned /*ifindex*/) {
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                        static_cast<socklen_t>(ifname.size())) == 0;
  };
  return resolveThroughPhysicalNetwork(*this, name, how);
}

std::string LinuxSys::networkSignatureNow() {
  DefaultRoute route = defaultRoute();
  return networkSignature(route, firstIPv4(route.ifname));
}

void LinuxSys::watchNetwork(std::function<void()> onChange) {
  if (watcher_) return;
  auto watcher = std::make_unique<NetworkWatcher>([this] { return networkSignatureNow(); },
                                                  std::move(onChange), *s_.clock);
  auto reader = NetlinkWatch::start([w = watcher.get()] { w->post(); });
  if (!reader) {
    Logf("network watch: {}", reader.error());
    return;
  }
  watcher->start();
  watcher_ = std::move(watcher);
  netlink_ = std::move(*reader);
}

}  // namespace veltrune
