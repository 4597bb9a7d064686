// The Linux System: the TUN device, addresses and routes through the iproute2 tool, the server's
// host route with crash clean-up, DNS (systemd-resolved or /etc/resolv.conf), the physical
// network's resolver and the network watch over netlink.
//
//   auto sys = newSystem(bypass);       // the real machine
//   LinuxSys sys(bypass, {.paths = testPaths, .run = recorder});   // tests
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/net/host_routes.h"
#include "service/net/linux/dns_linux.h"
#include "service/net/linux/ip_route_linux.h"
#include "service/net/linux/paths_linux.h"
#include "service/net/platform_system.h"

namespace veltrune {

class NetworkWatcher;
class NetlinkWatch;

class LinuxSys final : public PlatformSystem {
 public:
  struct Setup {
    LinuxPaths paths = defaultLinuxPaths();
    CommandRunner run = sh;
    Duration dnsVerifyPause = std::chrono::milliseconds(100);
    bool root = false;            // CleanStale restores DNS only as root
    Clock* clock = &realClock();  // the DNS check's pauses and the network watch's settling
  };

  LinuxSys(std::vector<Prefix> bypass, Setup setup);
  ~LinuxSys() override;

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

  void setDry(bool dry) override { routes_.setDry(dry); }
  void CleanStale() override;
  Expected<std::vector<IPAddr>> Resolve(const std::string& name) override;
  DefaultRoute defaultRoute() override;
  std::vector<std::string> physicalDNS(const std::string& ifname) override;
  void watchNetwork(std::function<void()> onChange) override;

 private:
  std::string networkSignatureNow();
  std::vector<OwnDevice> ownDevices();

  Setup s_;
  LinuxDns dns_;
  HostRoutes routes_;

  std::mutex mu_;  // guards deviceID_ and ownDevices_
  std::string deviceID_;
  std::vector<OwnDevice> ownDevices_;  // the last TUN device opened under each name

  // Declared in this order so the reader stops before the watcher it posts to.
  std::unique_ptr<NetworkWatcher> watcher_;
  std::unique_ptr<NetlinkWatch> netlink_;
};

}  // namespace veltrune
