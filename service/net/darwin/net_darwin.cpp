/*
 * Carries out the macOS network work by running the system's own tools (route, ifconfig, netstat,
 * scutil) and reading their text output, with direct system calls for interface addresses, socket
 * binding and change watching. The default route is the common input: host routes are built from
 * it, and together with the interface's address it forms the signature by which network changes
 * are noticed. DNS is published through scutil and then polled until the system reports it, with
 * dnsSet_ remembering under mu_ that there is something to take back. Watching runs a reader
 * thread that posts routing messages to a watcher, and the destructor ends the two in that order.
 */
#include "service/net/darwin/net_darwin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/sockets.h"
#include "service/log/log.h"
#include "service/net/darwin/route_commands_darwin.h"
#include "service/net/darwin/route_messages.h"
#include "service/net/darwin/scutil_dns.h"
#include "service/net/darwin/tun_darwin.h"
#include "service/net/device_id.h"
#include "service/net/physical_resolve.h"
#include "service/net/sh.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace veltrune {
namespace {

using namespace std::chrono_literals;

// Splits on runs of whitespace. The views point into line, so its text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // After trailing blanks i and start both sit at the end, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The interface's IPv4 addresses (IPv4-mapped IPv6 ones included) in the system's list order.
std::vector<IPAddr> interfaceIPv4s(const std::string& ifname) {
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  // An empty name is what a missing default route yields; it gives an empty list without asking
  // the system.
  if (ifname.empty() || ::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface entry without an address, so the null check has to come
    // before the family is read.
    if (a->ifa_addr == nullptr || ifname != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.push_back(IPAddr::v4(ntohl(sin->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
      if (auto v4 = IPAddr::v6(bytes).unmap()) out.push_back(*v4);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string osProductVersion() {
#ifdef __APPLE__
  char version[64] = {};
  // One byte is held back so that the zero-filled buffer stays terminated even when the value
  // fills it.
  size_t size = sizeof version - 1;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) == 0) return version;
#endif
  return "";
}

// Fixed at compile time: it names the architecture of the build, so an x86_64 build running
// translated still says amd64.
constexpr const char* architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

bool bindToInterfaceIndex(int fd, unsigned ifindex) {
#ifdef __APPLE__
  int index = static_cast<int>(ifindex);
  return ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index) == 0;
#else
  // No IP_BOUND_IF here: refusing the socket keeps a query from leaving through the tunnel.
  (void)fd;
  (void)ifindex;
  return false;
#endif
}

DarwinTools DarwinTools::forProcess() {
  DarwinTools t;
  t.root = ::geteuid() == 0;
  if (t.root) {
    t.dataDir = "/Library/Application Support/Veltrune";
  } else {
    const char* home = std::getenv("HOME");
    t.dataDir =
        (std::filesystem::path(home ? home : "") / "Library/Application Support/Veltrune").string();
  }
  return t;
}

DefaultRoute parseDefaultRoute(std::string_view table) {
  while (!table.empty()) {
    auto nl = table.find('\n');
    auto f = fields(table.substr(0, nl));
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // The size check must stay first, since it guards f[0] and f[3].
    if (f.size() < 4 || f[0] != "default" || f[3].starts_with("utun")) continue;
    DefaultRoute r;
    r.ifname = std::string(f[3]);
    if (auto gw = IPAddr::parse(f[1]); gw && gw->is4()) r.gateway = gw->text();
    return r;
  }
  return {};
}

// The parameter has been moved from by the time routes_ is built, so the arguments read tools_;
// this needs tools_ to be declared before routes_ in the class.
darwinSys::darwinSys(std::vector<Prefix> bypass, DarwinTools tools)
    : tools_(std::move(tools)),
      routes_(std::make_unique<DarwinRouteCommands>(tools_.route), sh, tools_.routeState,
              std::move(bypass)) {}

// The reader posts through a plain pointer to the watcher, so it has to be joined before the
// watcher is destroyed.
darwinSys::~darwinSys() {
  if (reader_.joinable()) {
    stopReaderWrite_.reset();  // the reader sees the end of the pipe and returns
    reader_.join();
  }
  watcher_.reset();
}

void darwinSys::setDry(bool dry) { routes_.setDry(dry); }

Result darwinSys::AddRoute(const std::string& ifname, const Prefix& prefix) {
  return sh(tools_.route, {"-n", "add", "-net", prefix.text(), "-interface", ifname}).result;
}

Result darwinSys::DelRoute(const std::string& ifname, const Prefix& prefix) {
  return sh(tools_.route, {"-n", "delete", "-net", prefix.text(), "-interface", ifname}).result;
}

Result darwinSys::Configure(const std::string& ifname, const std::string& local,
                            const std::string& peer, int prefixLen, int mtu) {
  auto r = sh(tools_.ifconfig, {ifname, "inet", local, peer, "netmask", "255.255.255.255", "mtu",
                                std::to_string(mtu), "up"});
  if (!r.result) return r.result;
  if (auto addr = IPAddr::parse(local); addr && prefixLen >= 0 && prefixLen < 32) {
    auto subnet = Prefix(*addr, prefixLen).masked();
    auto add = sh(tools_.route, {"-n", "add", "-net", subnet.text(), "-interface", ifname});
    if (!add.result) Logf("{}", add.result.error());
  }
  return {};
}

std::string darwinSys::OSDescription() {
  return "macOS " + osProductVersion() + "; " + architecture();
}

// The lock is held across the load, so two first callers cannot both load an ID. An empty result
// is not cached, and the next call tries again.
std::string darwinSys::DeviceID() {
  std::lock_guard lock(mu_);
  if (deviceID_.empty()) deviceID_ = loadDeviceID(tools_.dataDir);
  return deviceID_;
}

Expected<std::unique_ptr<Device>> darwinSys::OpenDevice() { return openUtun(); }

DefaultRoute darwinSys::defaultRoute() {
  auto r = sh(tools_.netstat, {"-rn", "-f", "inet"});
  if (!r.result) return {};
  return parseDefaultRoute(r.output);
}

// Passes the lookup as a function instead of a finished route, leaving it to routes_ when netstat
// is run.
void darwinSys::EnsureHostRoute(const IPAddr& server) {
  routes_.Ensure(server, [this] { return defaultRoute(); });
}

void darwinSys::RemoveHostRoute() { routes_.Remove(); }

// Does not consult dnsSet_: in a new process it is still false even if an earlier one left its DNS
// entry behind.
void darwinSys::CleanStale() {
  routes_.CleanStale();
  if (tools_.root) (void)scutil(removeScript());
}

Result darwinSys::scutil(const std::string& script) {
  CommandRun run = runCommand(tools_.scutil, {}, script);
  if (!run.ok()) return fail("scutil: " + run.failure + " " + run.output);
  return {};
}

void darwinSys::flushDNS() {
  (void)runCommand(tools_.dscacheutil, {"-flushcache"});
  (void)runCommand(tools_.killall, {"-HUP", "mDNSResponder"});
}

// Asks up to ten times with 100 ms after each miss, so about one second of pauses plus the
// commands' own time. The last answer is returned either way; the caller must compare it.
std::string darwinSys::waitResolver(const std::string& expected) {
  std::string answer;
  for (int attempt = 0; attempt < 10; ++attempt) {
    answer = firstResolverServer(sh(tools_.scutil, {"--dns"}).output);
    if (answer == expected) return answer;
    Waiter pause;
    tools_.clock->sleep(pause, tools_.clock->now() + 100ms);
  }
  return answer;
}

// Keeps only the IPv4 servers; if none remain, the entry set earlier is withdrawn. Success means
// scutil accepted the script: a system that still prefers another resolver after both waits is
// logged, not reported as an error.
Result darwinSys::SetDNS(const std::string& ifname, const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const auto& s : servers) {
    if (auto a = IPAddr::parse(s); a && a->is4()) kept.push_back(a->text());
  }
  if (kept.empty()) {
    ClearDNS();
    return {};
  }
  if (auto r = scutil(dnsScript(kept)); !r) return r;
  {
    // Recorded before the waiting starts, so a ClearDNS during the wait already knows there is an
    // entry to remove. The lock is not kept for the wait.
    std::lock_guard lock(mu_);
    dnsSet_ = true;
  }

  const std::string& first = kept.front();
  if (waitResolver(first) != first) {
    // The system ignores a DNS entry of a service that has no IPv4 entry on some versions;
    // publishing one for the tunnel interface makes it take the servers.
    if (auto addrs = interfaceIPv4s(ifname); !addrs.empty()) {
      (void)scutil(ipv4Script(addrs.back().text(), ifname));
    }
    std::string answer = waitResolver(first);
    if (answer == first) {
      Logf("dns: active with the IPv4 entry");
    } else {
      Logf("dns: the system still asks {} first, not {}", veltrune::quoted(answer), first);
    }
  }
  flushDNS();
  return {};
}

void darwinSys::ClearDNS() {
  bool wasSet;
  {
    std::lock_guard lock(mu_);
    // Reading and clearing in one locked step lets just one of several concurrent callers do the
    // removal; the commands then run without the lock.
    wasSet = std::exchange(dnsSet_, false);
  }
  if (!wasSet) return;
  (void)scutil(removeScript());
  flushDNS();
}

std::vector<std::string> darwinSys::physicalDNS(const std::string& ifname) {
  return interfaceDNSServers(sh(tools_.scutil, {"--dns"}).output, ifname);
}

Expected<std::vector<IPAddr>> darwinSys::Resolve(const std::string& name) {
  PhysicalLookup how;
  // The socket is bound by index, so the interface name is ignored.
  how.bind = [this](int fd, const std::string&, unsigned ifindex) {
    return tools_.bindSocket(fd, ifindex);
  };
  how.port = tools_.dnsPort;
  return resolveThroughPhysicalNetwork(*this, name, how);
}

// Without a default route the interface name is empty, and so is the address part.
std::string darwinSys::currentNetworkSignature() {
  DefaultRoute route = defaultRoute();
  auto addrs = interfaceIPv4s(route.ifname);
  return networkSignature(route, addrs.empty() ? std::string() : addrs.front().text());
}

// The steps that can fail come before watcher_ is set, so after a failure a later call can try
// again.
void darwinSys::watchNetwork(std::function<void()> onChange) {
  if (watcher_) return;  // one watch per process
  auto fd = tools_.openRouteSocket();
  if (!fd) {
    Logf("network watch: {}", fd.error());
    return;
  }
  int stop[2];
  if (!openPipe(stop)) {
    Logf("network watch: pipe: {}", std::strerror(errno));
    return;
  }
  stopReaderRead_.reset(stop[0]);
  stopReaderWrite_.reset(stop[1]);
  routeSocket_ = std::move(*fd);
  watcher_ = std::make_unique<NetworkWatcher>([this] { return currentNetworkSignature(); },
                                              std::move(onChange), *tools_.clock);
  NetworkWatcher* watcher = watcher_.get();
  // The thread holds bare descriptors and a bare pointer, so the members behind them must stay in
  // place until it is joined. It starts before the watcher does, so post() can arrive ahead of
  // start().
  reader_ = std::thread([fd = routeSocket_.get(), stop = stopReaderRead_.get(), watcher] {
    readRoutingMessages(fd, stop, [watcher] { watcher->post(); });
  });
  watcher_->start();
}

}  // namespace veltrune
