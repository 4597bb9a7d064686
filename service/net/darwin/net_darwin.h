// The macOS System: interface address, routes and the server's host route with crash clean-up,
// DNS through the system configuration store, the physical-network resolver and the network
// watch. Every change goes through the system's own tools (sh), found through DarwinTools so
// that tests can run the same code against stand-in tools.
//
//   auto sys = std::make_unique<darwinSys>(std::vector<Prefix>{}, DarwinTools::forProcess());
//   sys->CleanStale();
//   sys->EnsureHostRoute(server);     // route -n add -host <server> <gateway>
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "service/net/darwin/route_messages.h"
#include "service/net/host_routes.h"
#include "service/net/netwatch.h"
#include "service/net/platform_system.h"

namespace veltrune {

// Binds a socket to the interface with the given index before it connects (IP_BOUND_IF on
// macOS; elsewhere it refuses the socket). Returns false on failure.
bool bindToInterfaceIndex(int fd, unsigned ifindex);

// Where the macOS layer finds the system's tools and files, and the few facts about the
// process it depends on.
struct DarwinTools {
  std::string ifconfig = "/sbin/ifconfig";
  std::string route = "/sbin/route";
  std::string netstat = "/usr/sbin/netstat";
  std::string scutil = "/usr/sbin/scutil";
  std::string dscacheutil = "/usr/bin/dscacheutil";
  std::string killall = "/usr/bin/killall";
  std::string routeState = "/var/run/veltrune.routes";
  std::string dataDir;  // holds "device-id"
  bool root = false;    // effective user id 0: crash clean-up may also remove the DNS entries
  uint16_t dnsPort = 53;
  std::function<bool(int fd, unsigned ifindex)> bindSocket = bindToInterfaceIndex;
  // Opens the socket the network watch reads routing messages from; the watch owns it then.
  std::function<Expected<UniqueFd>()> openRouteSocket = openRoutingSocket;
  Clock* clock = &realClock();

  // The real tools; the data directory and root from the effective user id: root uses
  // "/Library/Application Support/Veltrune", anyone else that folder under $HOME (a relative
  // path when HOME is not set).
  static DarwinTools forProcess();
};

// The physical default route in the output of "netstat -rn -f inet": the first "default" line
// whose interface is not a utun; the gateway only when it is an IPv4 address.
DefaultRoute parseDefaultRoute(std::string_view table);

// Threads: every operation may be called from any thread (engine, service, network watcher).
// mu_ guards dnsSet_ and deviceID_; it is held while DeviceID reads or creates its file, so two
// first calls cannot make two identifiers, and no command runs under it. The host routes keep
// their own lock (host_routes.h); no lock is taken under another. The watch's reader thread
// uses the routing socket until the destructor wakes it through the stop pipe; the watcher
// thread belongs to watcher_.
class darwinSys final : public PlatformSystem {
 public:
  darwinSys(std::vector<Prefix> bypass, DarwinTools tools);
  ~darwinSys() override;

  Result AddRoute(const std::string& ifname, const Prefix& prefix) override;
  void ClearDNS() override;
  Result Configure(const std::string& ifname, const std::string& local, const std::string& peer,
                   int prefixLen, int mtu) override;
  Result DelRoute(const std::string& ifname, const Prefix& prefix) override;
  std::string DeviceID() override;
  void EnsureHostRoute(const IPAddr& server) override;
  std::string OSDescription() override;
  Expected<std::unique_ptr<Device>> OpenDevice() override;
  void RemoveHostRoute() override;
  Result SetDNS(const std::string& ifname, const std::vector<std::string>& servers) override;

  void setDry(bool dry) override;
  void CleanStale() override;
  Expected<std::vector<IPAddr>> Resolve(const std::string& name) override;
  DefaultRoute defaultRoute() override;
  std::vector<std::string> physicalDNS(const std::string& ifname) override;
  void watchNetwork(std::function<void()> onChange) override;

  // The address the system asks first for DNS once it lists expected there, or after ten
  // looks 100 ms apart the last one seen (possibly empty).
  std::string waitResolver(const std::string& expected);
  // "gateway|interface|first IPv4 address of the interface".
  std::string currentNetworkSignature();

 private:
  Result scutil(const std::string& script);
  void flushDNS();

  const DarwinTools tools_;
  HostRoutes routes_;
  std::mutex mu_;
  bool dnsSet_ = false;
  std::string deviceID_;

  std::unique_ptr<NetworkWatcher> watcher_;
  // The reader thread's socket and the pipe that stops it; they outlive the thread.
  UniqueFd routeSocket_;
  UniqueFd stopReaderRead_;
  UniqueFd stopReaderWrite_;
  std::thread reader_;
};

}  // namespace veltrune
