// Splits what a TUN device with offloads hands over in one read (a TCP or UDP "super-packet" of
// up to 64 KiB behind its virtio-net header, or an ordinary packet whose checksum the kernel
// left to complete) into ordinary IP packets of the size the kernel asked for, each with its own
// headers and checksums: IPv4 length, identifier and header checksum, IPv6 payload length, TCP
// sequence number and flags (FIN and PSH on the last segment only, CWR on the first), UDP
// length. Nothing is allocated: the super-packet is read in place and each segment is written
// into the caller's buffer.
//
//   GsoSplitter split;
//   if (split.reset(packet, header))                    // false: malformed, drop it
//     while (std::size_t n = split.next(out)) send(out.first(n));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/net/linux/virtio_net_header.h"

namespace veltrune {

class GsoSplitter {
 public:
  // Takes packet (the IP header first) and the virtio-net header it came with. The packet is
  // modified in place (its checksum fields) and must stay valid until next() returns 0. False
  // when the header or the packet is malformed; then next() returns 0.
  bool reset(std::span<uint8_t> packet, const VirtioNetHeader& header);
  // Writes the next packet into out and returns its size; 0 when none is left, or when out is
  // too small for it (the rest of the super-packet is then dropped).
  std::size_t next(std::span<uint8_t> out);
  // Whether next() has a packet left.
  bool pending() const { return at_ < in_.size(); }

 private:
  std::size_t nextSegment(std::span<uint8_t> out);

  std::span<uint8_t> in_;
  std::size_t at_ = 0;  // where the next segment's payload starts; in_.size() when done
  bool whole_ = false;  // no segmentation: the packet goes out as it is
  bool tcp_ = false;
  bool v6_ = false;
  std::size_t l3Len_ = 0;   // IP header bytes (csum_start)
  std::size_t hdrLen_ = 0;  // IP and transport header bytes
  std::size_t segSize_ = 0;
  uint32_t firstSeq_ = 0;
  uint16_t index_ = 0;
};

}  // namespace veltrune
