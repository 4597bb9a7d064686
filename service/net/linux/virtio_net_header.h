// The virtio-net header that a TUN device with IFF_VNET_HDR puts in front of every packet (after
// the packet information): how the packet is to be segmented and where its checksum is left to
// fill in. In the machine's byte order. (The kernel's <linux/virtio_net.h> is not valid C++.)
#pragma once

#include <cstdint>

namespace veltrune {

struct VirtioNetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;      // IP and transport header bytes
  uint16_t gsoSize = 0;     // payload bytes per segment
  uint16_t csumStart = 0;   // where the checksummed part starts (the IP header's length)
  uint16_t csumOffset = 0;  // where the checksum goes, from csumStart
};
static_assert(sizeof(VirtioNetHeader) == 10);

namespace virtio {
inline constexpr uint8_t NeedsCsum = 1;  // flags: the checksum field holds only the pseudo-header
inline constexpr uint8_t GsoNone = 0;
inline constexpr uint8_t GsoTcpV4 = 1;
inline constexpr uint8_t GsoTcpV6 = 4;
inline constexpr uint8_t GsoUdpL4 = 5;
}  // namespace virtio

}  // namespace veltrune
