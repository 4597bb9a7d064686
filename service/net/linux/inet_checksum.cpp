#include "service/net/linux/inet_checksum.h"

#include <bit>
#include <cstring>

namespace veltrune::inet {

// Summed in the machine's byte order and swapped once at the end: the one's-complement sum
// commutes with swapping the bytes of every word (RFC 1071, 2.B).
uint64_t sum(std::span<const uint8_t> data, uint64_t initial) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  uint64_t acc = 0;  // 32-bit halves: 2^32 additions before it could overflow
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  uint16_t folded = fold(acc);
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  return initial + folded;
}

uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint64_t pseudoHeaderSum(uint8_t protocol, std::span<const uint8_t> src,
                         std::span<const uint8_t> dst, uint32_t length) {
  uint64_t s = sum(src) + sum(dst) + protocol;
  return s + (length >> 16) + (length & 0xffff);
}

}  // namespace veltrune::inet
