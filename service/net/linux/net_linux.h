// The Linux System: the TUN device, addresses and routes through the iproute2 tool, the server's
// host route with crash clean-up, DNS (systemd-resolved or /etc/resolv.conf), the physical
// network's resolver and the network watch over netlink.
//
//   auto sys = newSystem(bypass);       // the real machine
//   LinuxSys sys(bypass, {.paths = testPaths, .run = recorder});   // tests
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/net/linux/dns_linux.h"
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
    bool root = false;  // CleanStale restores DNS only as root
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

  void setDry(bool dry) override { dry_ = dry; }
  void CleanStale() override;
  Expected<std::vector<IPAddr>> Resolve(const std::string& name) override;
  DefaultRoute defaultRoute() override;
  std::vector<std::string> physicalDNS(const std::string& ifname) override;
  void watchNetwork(std::function<void()> onChange) override;

 private:
  void removeHostRouteLocked();
  std::string networkSignatureNow();

  Setup s_;
  const std::vector<Prefix> bypass_;
  LinuxDns dns_;
  std::atomic<bool> dry_ = false;

  std::mutex mu_;  // guards the host route fields and deviceID_
  bool hostSet_ = false;
  IPAddr hostDst_;
  std::string hostGw_;
  std::string hostIf_;
  std::string deviceID_;

  // Declared in this order so the reader stops before the watcher it posts to.
  std::unique_ptr<NetworkWatcher> watcher_;
  std::unique_ptr<NetlinkWatch> netlink_;
};

}  // namespace veltrune
