/*
 * Cuts one oversized packet into sendable ones, or finishes the checksum of one that needs no
 * cutting. reset() checks the lengths and records where headers end and payload starts; each
 * next() then copies the original headers and one slice of payload into the caller's buffer and
 * patches the copy. While segmenting, the input stays unmodified, so every segment derives from
 * the same headers plus index_ and at_. Reaching the end of the input through at_ is the single
 * "done" state, for success and failure alike.
 */
#include "service/net/linux/gso_split.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "service/net/linux/header_fields.h"
#include "service/net/linux/inet_checksum.h"

namespace veltrune {
namespace {

using inet::get16;
using inet::get32;
using inet::put16;
using inet::put32;

constexpr uint8_t tcpFin = 0x01, tcpPsh = 0x08, tcpCwr = 0x80;
constexpr std::size_t udpHeaderLen = 8;

}  // namespace

bool GsoSplitter::reset(std::span<uint8_t> packet, const VirtioNetHeader& h) {
  in_ = packet;
  at_ = 0;
  index_ = 0;
  whole_ = false;
  // Moving at_ to the end makes pending() false, so next() returns 0 after a rejected packet.
  auto drop = [this] {
    at_ = in_.size();
    return false;
  };
  if (packet.empty()) return drop();
  const std::size_t csumStart = h.csumStart, csumAt = std::size_t{h.csumStart} + h.csumOffset;
  if (h.gsoType == virtio::GsoNone) {
    whole_ = true;
    if (h.flags & virtio::NeedsCsum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      if (csumAt + 2 > packet.size()) return drop();
      // Read before the field is zeroed, because the field lies inside the range summed next.
      uint64_t partial = get16(&packet[csumAt]);
      put16(&packet[csumAt], 0);
      put16(&packet[csumAt], inet::checksum(packet.subspan(csumStart), partial));
    }
    return true;
  }

  const int version = packet[0] >> 4;
  switch (h.gsoType) {
    case virtio::GsoTcpV4:
      if (version != 4) return drop();
      tcp_ = true;
      break;
    case virtio::GsoTcpV6:
      if (version != 6) return drop();
      tcp_ = true;
      break;
    case virtio::GsoUdpL4:
      if (version != 4 && version != 6) return drop();
      tcp_ = false;
      break;
    default:
      return drop();
  }
  v6_ = version == 6;
  // A zero segment size would never advance at_, and next() would emit bare headers forever.
  if (h.gsoSize == 0 || csumStart < (v6_ ? 40u : 20u)) return drop();
  l3Len_ = csumStart;
  // The transport header's length comes from the packet: the kernel's hdr_len may cover more.
  if (tcp_) {
    if (packet.size() < l3Len_ + 20) return drop();
    // The upper four bits count 32-bit words: 0x80 gives 8, so 32 bytes of TCP header.
    std::size_t tcpLen = (packet[l3Len_ + 12] >> 4) * 4u;
    if (tcpLen < 20) return drop();
    hdrLen_ = l3Len_ + tcpLen;
  } else {
    hdrLen_ = l3Len_ + udpHeaderLen;
  }
  // Also proves that the UDP header, unchecked until here, lies inside the packet.
  if (packet.size() <= hdrLen_) return drop();
  segSize_ = h.gsoSize;
  if (tcp_) firstSeq_ = get32(&packet[l3Len_ + 4]);
  at_ = hdrLen_;
  return true;
}

std::size_t GsoSplitter::next(std::span<uint8_t> out) {
  if (!pending()) return 0;
  if (whole_) {
    if (out.size() < in_.size()) {
      at_ = in_.size();
      return 0;
    }
    std::memcpy(out.data(), in_.data(), in_.size());
    at_ = in_.size();
    return in_.size();
  }
  return nextSegment(out);
}

std::size_t GsoSplitter::nextSegment(std::span<uint8_t> out) {
  // With 3000 payload bytes and segSize_ 1400, the calls take 1400, 1400 and 200.
  const std::size_t payload = std::min(segSize_, in_.size() - at_);
  const std::size_t total = hdrLen_ + payload;
  if (out.size() < total) {
    at_ = in_.size();
    return 0;
  }
  const bool last = at_ + payload == in_.size();
  uint8_t* o = out.data();
  std::memcpy(o, in_.data(), hdrLen_);
  std::memcpy(o + hdrLen_, in_.data() + at_, payload);

  if (v6_) {
    // The IPv6 length leaves out the fixed 40-byte header but counts any extension headers within
    // l3Len_.
    put16(o + 4, static_cast<uint16_t>(total - 40));
  } else {
    put16(o + 2, static_cast<uint16_t>(total));
    // Each segment gets its own identifier, wrapping at 16 bits.
    put16(o + 4, static_cast<uint16_t>(get16(o + 4) + index_));
    put16(o + 10, 0);
    put16(o + 10, inet::checksum(std::span<const uint8_t>(o, l3Len_)));
  }

  uint8_t* l4 = o + l3Len_;
  const std::size_t l4Len = total - l3Len_;
  std::size_t csumAt;
  if (tcp_) {
    // Unsigned addition wraps as TCP sequence numbers do; the second segment of 1400 bytes carries
    // firstSeq_ + 1400.
    put32(l4 + 4, firstSeq_ + static_cast<uint32_t>(at_ - hdrLen_));
    if (!last) l4[13] &= static_cast<uint8_t>(~(tcpFin | tcpPsh));
    if (index_ > 0) l4[13] &= static_cast<uint8_t>(~tcpCwr);
    csumAt = 16;
  } else {
    put16(l4 + 4, static_cast<uint16_t>(l4Len));
    csumAt = 6;
  }
  // Source and destination addresses are adjacent: offsets 12 and 16 in IPv4, 8 and 24 in IPv6.
  const std::size_t addrLen = v6_ ? 16 : 4, addrAt = v6_ ? 8 : 12;
  uint64_t pseudo = inet::pseudoHeaderSum(
      tcp_ ? IPPROTO_TCP : IPPROTO_UDP, std::span<const uint8_t>(o + addrAt, addrLen),
      std::span<const uint8_t>(o + addrAt + addrLen, addrLen), static_cast<uint32_t>(l4Len));
  put16(l4 + csumAt, 0);
  uint16_t c = inet::checksum(std::span<const uint8_t>(l4, l4Len), pseudo);
  if (!tcp_ && c == 0) c = 0xffff;  // zero means "no checksum" in UDP
  put16(l4 + csumAt, c);

  at_ += payload;
  ++index_;
  return total;
}

}  // namespace veltrune
