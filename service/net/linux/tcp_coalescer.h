// Joins consecutive in-order TCP segments of one flow into one super-packet that a TUN device
// with offloads takes in one write (the kernel treats it as if its own receive offload had
// merged them). Segments join while they follow each other exactly: same addresses, ports,
// acknowledgement, window, options, IP TOS/TTL/DF (or IPv6 class and hop limit), the next
// sequence number, no larger than the first, and only ACK or ACK+PSH set; a short segment or
// one with PSH ends the group. Each joining segment's checksum is checked first, since the
// kernel will not check the merged one. One group is held at a time, so packets keep their
// order. Nothing is allocated after construction.
//
//   TcpCoalescer group;
//   if (!group.append(ip)) { if (!group.empty()) write(group.take()); if (!group.start(ip))
//   write(ip); }
//   ...; if (!group.empty()) write(group.take());   // before waiting for more
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrune {

class TcpCoalescer {
 public:
  // The bytes in front of the IP packet in take()'s result: the TUN packet-information header
  // (4 bytes) and the virtio-net header (10 bytes).
  static constexpr std::size_t Headroom = 14;

  TcpCoalescer();

  // Appends packet to the held group when it continues it; false (nothing changed) otherwise.
  bool append(std::span<const uint8_t> packet);
  // Starts a group with packet when it can start one (a TCP segment with data and a valid
  // checksum, only ACK set); false otherwise. Only when empty().
  bool start(std::span<const uint8_t> packet);
  bool empty() const { return count_ == 0; }
  // How many segments the held group has.
  int segments() const { return count_; }
  // The held group as one write to the device (Headroom bytes, then the IP packet, its headers
  // updated for the whole group), and empties the group. Valid until the next start.
  std::span<const uint8_t> take();

 private:
  struct Segment;
  bool parse(std::span<const uint8_t> packet, Segment& s) const;
  static bool checksumValid(std::span<const uint8_t> packet, const Segment& s);

  std::vector<uint8_t> buf_;  // Headroom, then the group's IP packet
  std::size_t len_ = 0;       // bytes of the IP packet in buf_
  int count_ = 0;
  bool v6_ = false;
  bool closed_ = false;  // a short segment or PSH: nothing may follow
  std::size_t l3Len_ = 0, l4Len_ = 0;
  std::size_t segSize_ = 0;
  uint32_t nextSeq_ = 0;
};

}  // namespace veltrune
