// The Internet checksum (RFC 1071) of IP, TCP and UDP headers, as the TUN device's offloads
// need it: summed a word of 8 bytes at a time, since it runs over every byte of bulk traffic.
//
//   uint64_t s = inet::pseudoHeaderSum(IPPROTO_TCP, src, dst, tcpLength);
//   uint16_t field = inet::checksum(tcpSegment, s);   // with the segment's own field zeroed
#pragma once

#include <cstdint>
#include <span>

namespace veltrune::inet {

// The one's-complement sum of data as big-endian 16-bit words (an odd last byte padded with a
// zero), added to initial. Not folded: sums of several pieces add up, each piece but the last
// of even length.
uint64_t sum(std::span<const uint8_t> data, uint64_t initial = 0);

// A sum folded to 16 bits.
uint16_t fold(uint64_t sum);

// The value of a checksum field over data (whose field holds zero) plus initial.
inline uint16_t checksum(std::span<const uint8_t> data, uint64_t initial = 0) {
  return static_cast<uint16_t>(~fold(sum(data, initial)));
}

// The sum of the pseudo-header of a TCP or UDP segment of length bytes; src and dst are both
// IPv4 (4 bytes) or both IPv6 (16 bytes) addresses.
uint64_t pseudoHeaderSum(uint8_t protocol, std::span<const uint8_t> src,
                         std::span<const uint8_t> dst, uint32_t length);

}  // namespace veltrune::inet
