#include "service/net/linux/tcp_coalescer.h"

#include <netinet/in.h>

#include <cstring>

#include "service/net/linux/header_fields.h"
#include "service/net/linux/inet_checksum.h"
#include "service/net/linux/virtio_net_header.h"

namespace veltrune {
namespace {

using inet::get16;
using inet::get32;
using inet::put16;

constexpr uint8_t tcpAck = 0x10, tcpPsh = 0x08;
constexpr std::size_t maxIpLen = 65535;

}  // namespace

struct TcpCoalescer::Segment {
  bool v6;
  std::size_t l3Len, l4Len, payload;
  uint32_t seq;
  uint8_t flags;
};

TcpCoalescer::TcpCoalescer() : buf_(Headroom + maxIpLen) {}

// A TCP segment with data that could be part of a group: no IP options or extension headers,
// not a fragment, lengths that agree with the packet.
bool TcpCoalescer::parse(std::span<const uint8_t> p, Segment& s) const {
  if (p.size() < 40) return false;
  const uint8_t* b = p.data();
  s.v6 = (b[0] >> 4) == 6;
  if (s.v6) {
    if (p.size() < 60 || b[6] != IPPROTO_TCP || get16(b + 4) + 40u != p.size()) return false;
    s.l3Len = 40;
  } else {
    if (b[0] != 0x45 || b[9] != IPPROTO_TCP || get16(b + 2) != p.size()) return false;
    if ((get16(b + 6) & 0x3fff) != 0) return false;  // MF or a fragment offset
    s.l3Len = 20;
  }
  const uint8_t* t = b + s.l3Len;
  s.l4Len = (t[12] >> 4) * 4u;
  if (s.l4Len < 20 || s.l3Len + s.l4Len >= p.size()) return false;  // no data: nothing to join
  s.payload = p.size() - s.l3Len - s.l4Len;
  s.seq = get32(t + 4);
  s.flags = t[13];
  return s.flags == tcpAck || s.flags == (tcpAck | tcpPsh);
}

bool TcpCoalescer::checksumValid(std::span<const uint8_t> p, const Segment& s) {
  const std::size_t addrLen = s.v6 ? 16 : 4, addrAt = s.v6 ? 8 : 12;
  uint64_t pseudo = inet::pseudoHeaderSum(IPPROTO_TCP, p.subspan(addrAt, addrLen),
                                          p.subspan(addrAt + addrLen, addrLen),
                                          static_cast<uint32_t>(p.size() - s.l3Len));
  return inet::fold(inet::sum(p.subspan(s.l3Len), pseudo)) == 0xffff;
}

bool TcpCoalescer::start(std::span<const uint8_t> p) {
  Segment s;
  // A segment with PSH would end its group at once: it goes out on its own.
  if (count_ != 0 || !parse(p, s) || (s.flags & tcpPsh) || !checksumValid(p, s)) return false;
  std::memcpy(buf_.data() + Headroom, p.data(), p.size());
  len_ = p.size();
  count_ = 1;
  v6_ = s.v6;
  l3Len_ = s.l3Len;
  l4Len_ = s.l4Len;
  segSize_ = s.payload;
  nextSeq_ = s.seq + static_cast<uint32_t>(s.payload);
  closed_ = false;
  return true;
}

bool TcpCoalescer::append(std::span<const uint8_t> p) {
  if (count_ == 0 || closed_) return false;
  Segment s;
  if (!parse(p, s) || s.v6 != v6_ || s.l4Len != l4Len_ || s.seq != nextSeq_) return false;
  if (s.payload > segSize_ || len_ + s.payload > maxIpLen) return false;
  const uint8_t* head = buf_.data() + Headroom;
  const uint8_t* b = p.data();
  if (v6_) {
    // Version, traffic class and flow label; addresses.
    if (std::memcmp(head, b, 4) != 0 || head[7] != b[7] || std::memcmp(head + 8, b + 8, 32) != 0)
      return false;
  } else {
    // TOS; DF; TTL; addresses.
    if (head[1] != b[1] || (head[6] & 0xe0) != (b[6] & 0xe0) || head[8] != b[8] ||
        std::memcmp(head + 12, b + 12, 8) != 0)
      return false;
  }
  // Ports and acknowledgement; window and options (bytes 14..15 and 20..): the same, so the
  // merged header says what each segment said.
  const uint8_t* ht = head + l3Len_;
  const uint8_t* t = b + l3Len_;
  if (std::memcmp(ht, t, 4) != 0 || std::memcmp(ht + 8, t + 8, 4) != 0 ||
      std::memcmp(ht + 14, t + 14, 2) != 0 || std::memcmp(ht + 20, t + 20, l4Len_ - 20) != 0)
    return false;
  if (!checksumValid(p, s)) return false;

  std::memcpy(buf_.data() + Headroom + len_, b + l3Len_ + l4Len_, s.payload);
  len_ += s.payload;
  ++count_;
  nextSeq_ += static_cast<uint32_t>(s.payload);
  if (s.flags & tcpPsh) {
    buf_[Headroom + l3Len_ + 13] |= tcpPsh;
    closed_ = true;
  }
  if (s.payload < segSize_) closed_ = true;
  return true;
}

std::span<const uint8_t> TcpCoalescer::take() {
  uint8_t* out = buf_.data();
  uint8_t* ip = out + Headroom;
  // Packet information: no flags, the protocol.
  out[0] = out[1] = 0;
  put16(out + 2, v6_ ? 0x86dd : 0x0800);
  VirtioNetHeader h{};
  if (count_ > 1) {
    if (v6_) {
      put16(ip + 4, static_cast<uint16_t>(len_ - 40));
    } else {
      put16(ip + 2, static_cast<uint16_t>(len_));
      put16(ip + 10, 0);
      put16(ip + 10, inet::checksum(std::span<const uint8_t>(ip, l3Len_)));
    }
    // The kernel completes the TCP checksum from the pseudo-header's sum.
    const std::size_t addrLen = v6_ ? 16 : 4, addrAt = v6_ ? 8 : 12;
    uint64_t pseudo =
        inet::pseudoHeaderSum(IPPROTO_TCP, std::span<const uint8_t>(ip + addrAt, addrLen),
                              std::span<const uint8_t>(ip + addrAt + addrLen, addrLen),
                              static_cast<uint32_t>(len_ - l3Len_));
    put16(ip + l3Len_ + 16, inet::fold(pseudo));
    h.flags = virtio::NeedsCsum;
    h.gsoType = v6_ ? virtio::GsoTcpV6 : virtio::GsoTcpV4;
    h.hdrLen = static_cast<uint16_t>(l3Len_ + l4Len_);
    h.gsoSize = static_cast<uint16_t>(segSize_);
    h.csumStart = static_cast<uint16_t>(l3Len_);
    h.csumOffset = 16;
  }
  std::memcpy(out + 4, &h, sizeof h);
  std::span<const uint8_t> whole(out, Headroom + len_);
  count_ = 0;
  len_ = 0;
  closed_ = false;
  return whole;
}

}  // namespace veltrune
