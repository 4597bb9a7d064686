// The engine's only ways into the operating system: System (addresses, routes, DNS, identity)
// and Device (the virtual network interface). Each platform provides one implementation of
// each; tests use recording fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"

namespace veltrune {

// The virtual network interface. Packets cross it behind a 4-byte header: Read delivers the
// header then the IP packet; Write takes a buffer whose first 4 bytes are header room.
// One thread reads, another writes; Close may come from a third and wakes both at once.
class Device {
 public:
  virtual ~Device() = default;
  // Closes the interface (it disappears with its address and routes); pending and later Read
  // and Write calls fail at once. A second Close fails with "invalid argument".
  virtual Result Close() = 0;
  // The interface name the kernel assigned (utun4, tun0, ...).
  virtual std::string Name() const = 0;
  // Waits for one packet and copies it, behind its 4-byte header, into buf. Returns the byte
  // count including the header; an error once the device is closed.
  virtual Expected<std::size_t> Read(std::span<uint8_t> buf) = 0;
  // Overwrites buf[0..3] with the IPv4 header of the platform and writes buf as one packet.
  // buf is longer than 4 bytes. Returns the bytes written. A device may hold the packet back
  // (to hand the kernel several at once) until the next Write or Flush.
  virtual Expected<std::size_t> Write(std::span<uint8_t> buf) = 0;
  // Writes whatever Write has held back; the writer calls it before it may wait for more.
  virtual Result Flush() = 0;
};

class System {
 public:
  virtual ~System() = default;
  // Routes prefix into the interface named ifname.
  virtual Result AddRoute(const std::string& ifname, const Prefix& prefix) = 0;
  // Removes the session's DNS configuration; does nothing when none was set. Never fails.
  virtual void ClearDNS() = 0;
  // Gives ifname the point-to-point address local -> peer with a host mask, the MTU, and brings
  // it up; routes the local subnet into it when prefixLen < 32 (best effort, only logged).
  virtual Result Configure(const std::string& ifname, const std::string& local,
                           const std::string& peer, int prefixLen, int mtu) = 0;
  // Removes the route of prefix into ifname.
  virtual Result DelRoute(const std::string& ifname, const Prefix& prefix) = 0;
  // The installation's identifier: 32 lower-case hex digits, stable across restarts. Never fails.
  virtual std::string DeviceID() = 0;
  // Pins a host route to the server address through the physical gateway, so the server stays
  // reachable when the tunnel's routes cover it. Failures are logged, not returned.
  virtual void EnsureHostRoute(const IPAddr& server) = 0;
  // "<OS> <version>; <arch>", for example "macOS 14.5; amd64". Never fails.
  virtual std::string OSDescription() = 0;
  // Opens a new virtual interface.
  virtual Expected<std::unique_ptr<Device>> OpenDevice() = 0;
  // Removes the server host route, if one is installed. Never fails.
  virtual void RemoveHostRoute() = 0;
  // Makes servers the system's DNS servers for the session, and verifies it.
  virtual Result SetDNS(const std::string& ifname, const std::vector<std::string>& servers) = 0;
};

}  // namespace veltrune
