// Segmentation of the TUN device's super-packets and coalescing of TCP segments into them, on
// headers the kernel really sent (a TCP data segment over loopback with the timestamp option,
// IPv4 and IPv6, its checksum field holding only the pseudo-header's sum, as with offloads).
// Checksums are verified with a byte-by-byte reference sum, not the code under test.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/net/linux/gso_split.h"
#include "service/net/linux/inet_checksum.h"
#include "service/net/linux/tcp_coalescer.h"

namespace veltrune {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits for each byte. The bound i + 1 drops a lone last digit, and std::stoi throws if
// a pair does not begin with a hex digit.
Bytes fromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// IPv4 (20 bytes) and TCP with timestamps (32 bytes), flags PSH+ACK, ID 0xb0b5, DF, TTL 64.
const Bytes tcp4Headers = fromHex(
    "45000becb0b54000400680547f0000017f000001c85c9c41f6e0d29d177a53798018004009e10000"
    "0101080a366354cf39e5de62");
// IPv6 (40 bytes) and TCP with timestamps (32 bytes), flags PSH+ACK, flow label 0xec835.
const Bytes tcp6Headers = fromHex(
    "600ec8350bd806400000000000000000000000000000000100000000000000000000000000000001"
    "d9549c41413171f7550ed397801800400be000000101080a0ed052adf9aedf78");

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The first half is widened to uint32_t before the shift, as a uint16_t would be promoted to
// signed int and a top bit shifted into its sign.
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// RFC 1071, a 16-bit word at a time.
uint32_t refSum(const uint8_t* p, std::size_t n, uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += get16(p + i);
  // An odd last byte counts as the high half of a word padded with zero, so a trailing 0xab adds
  // 0xab00.
  if (n & 1) s += p[n - 1] << 8;
  return s;
}
// Folding can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and then 1.
uint16_t refFold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

bool isV6(const Bytes& p) { return (p[0] >> 4) == 6; }
std::size_t l3Len(const Bytes& p) { return isV6(p) ? 40 : 20; }

// The pseudo-header's sum of the transport segment in p.
uint32_t refPseudo(const Bytes& p, uint8_t proto) {
  // Source and destination addresses lie side by side, so one run covers both: 8 bytes from offset
  // 12 in IPv4, 32 bytes from offset 8 in IPv6.
  const std::size_t a = isV6(p) ? 8 : 12, n = isV6(p) ? 32 : 8;
  // The length comes from the size of the buffer and not from the header's field, so a wrong
  // length field in a packet cannot hide itself here.
  const uint32_t len = static_cast<uint32_t>(p.size() - l3Len(p));
  return refSum(p.data() + a, n) + proto + (len >> 16) + (len & 0xffff);
}
bool transportChecksumOk(const Bytes& p, uint8_t proto) {
  const std::size_t l3 = l3Len(p);
  // Summed together with its own checksum field, an intact segment gives all ones, so there is no
  // need to zero the field first.
  return refFold(refSum(p.data() + l3, p.size() - l3, refPseudo(p, proto))) == 0xffff;
}
bool ipv4HeaderChecksumOk(const Bytes& p) { return refFold(refSum(p.data(), 20)) == 0xffff; }

void setTransportChecksum(Bytes& p, uint8_t proto) {
  // The checksum field is 16 bytes into a TCP header and 6 into a UDP header. Any protocol other
  // than TCP is treated as UDP.
  const std::size_t at = l3Len(p) + (proto == IPPROTO_TCP ? 16 : 6);
  // The field lies inside the range being summed, so the old value has to be cleared first or it
  // would be counted in the new one.
  put16(&p[at], 0);
  put16(&p[at], static_cast<uint16_t>(~refFold(
                    refSum(p.data() + l3Len(p), p.size() - l3Len(p), refPseudo(p, proto)))));
}
// IPv6 counts only what follows its 40-byte header, while IPv4 counts the whole packet and needs
// its header checksum redone afterwards. The transport checksum is left alone, so a caller that
// changes the segment must set that too.
void setLengths(Bytes& p) {
  if (isV6(p)) {
    put16(&p[4], static_cast<uint16_t>(p.size() - 40));
  } else {
    put16(&p[2], static_cast<uint16_t>(p.size()));
    put16(&p[10], 0);
    put16(&p[10], static_cast<uint16_t>(~refFold(refSum(p.data(), 20))));
  }
}

Bytes payloadOf(std::size_t n, uint8_t seed) {
  Bytes b(n);
  // The step of 7 is odd, so the pattern repeats only after 256 bytes. Neighbouring segments of
  // 1348 bytes start 220 apart in value, which makes a slice copied from the wrong offset show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// A TCP packet from headers and payload, lengths set, flags and sequence as asked, and the
// checksum field as the kernel leaves it with offloads (the pseudo-header's sum) or complete.
Bytes tcpPacket(const Bytes& headers, const Bytes& payload, uint8_t flags, uint32_t seq,
                bool complete) {
  Bytes p = headers;
  p.insert(p.end(), payload.begin(), payload.end());
  setLengths(p);
  const std::size_t t = l3Len(p);
  p[t + 13] = flags;
  put32(&p[t + 4], seq);
  // Flags and sequence number are already in place at this point. A complete checksum covers them,
  // so writing them later would make it wrong.
  if (complete) {
    setTransportChecksum(p, IPPROTO_TCP);
  } else {
    // This sum is stored without being complemented, unlike a finished checksum.
    put16(&p[t + 16], refFold(refPseudo(p, IPPROTO_TCP)));
  }
  return p;
}

// The 32 bytes of TCP header are assumed, so this fits only packets built on the two header
// constants: hdrLen is 52 with csumStart 20 for IPv4, and 72 with 40 for IPv6.
VirtioNetHeader tsoHeader(const Bytes& p, uint16_t gsoSize) {
  VirtioNetHeader h;
  h.flags = virtio::NeedsCsum;
  h.gsoType = isV6(p) ? virtio::GsoTcpV6 : virtio::GsoTcpV4;
  h.hdrLen = static_cast<uint16_t>(l3Len(p) + 32);
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(l3Len(p));
  h.csumOffset = 16;
  return h;
}

// Runs reset once and then next until it returns 0, copying each segment out because the buffer is
// used again. The packet is taken by value, so the caller's copy stays as it was for comparison.
// An empty result means either that reset refused the packet or that next produced nothing.
std::vector<Bytes> splitAll(Bytes packet, const VirtioNetHeader& h, std::size_t outSize = 2048) {
  GsoSplitter split;
  std::vector<Bytes> out;
  if (!split.reset(packet, h)) return out;
  Bytes buf(outSize);
  while (std::size_t n = split.next(buf)) out.emplace_back(buf.begin(), buf.begin() + n);
  return out;
}

constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

TEST(GsoSplit, TcpSuperPacketsBecomeSegmentsWithTheirOwnHeaders) {
  struct Case {
    const char* name;
    const Bytes& headers;
    std::size_t payload;
    uint16_t gsoSize;
    uint8_t flags;
  };
  const Case cases[] = {
      {"IPv4, equal segments", tcp4Headers, 3 * 1348, 1348, ACK | PSH},
      {"IPv4, last segment short", tcp4Headers, 2 * 1348 + 100, 1348, ACK | PSH},
      {"IPv4, FIN and CWR", tcp4Headers, 1348 + 1, 1348, ACK | PSH | FIN | CWR},
      {"IPv6, last segment short", tcp6Headers, 5 * 1328 + 7, 1328, ACK | PSH},
      {"IPv6, one segment", tcp6Headers, 600, 1328, ACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is 4096 below the wrap. In the IPv6 case of 6647 bytes the fifth segment starts at
    // offset 5312, so its sequence number must come out as 1216.
    const uint32_t seq = 0xfffff000;  // wraps within the packet
    const Bytes payload = payloadOf(c.payload, 3);
    Bytes super = tcpPacket(c.headers, payload, c.flags, seq, false);
    auto segs = splitAll(super, tsoHeader(super, c.gsoSize));
    // Rounds up: 2 * 1348 + 100 = 2796 bytes give (2796 + 1347) / 1348 = 3 segments, and 600 bytes
    // at 1328 give one.
    const std::size_t want = (c.payload + c.gsoSize - 1) / c.gsoSize;
    ASSERT_EQ(segs.size(), want);
    std::size_t at = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const Bytes& s = segs[i];
      const std::size_t l3 = l3Len(s), n = std::min<std::size_t>(c.gsoSize, c.payload - at);
      ASSERT_EQ(s.size(), l3 + 32 + n);
      if (isV6(s)) {
        EXPECT_EQ(get16(&s[4]), s.size() - 40);
        EXPECT_EQ(0, std::memcmp(&s[0], &super[0], 4));  // class and flow label kept
      } else {
        EXPECT_EQ(get16(&s[2]), s.size());
        // Each IPv4 segment needs an ID of its own, counted up from the super-packet's: 0xb0b5,
        // 0xb0b6 and so on.
        EXPECT_EQ(get16(&s[4]), static_cast<uint16_t>(0xb0b5 + i));
        EXPECT_TRUE(ipv4HeaderChecksumOk(s));
      }
      EXPECT_TRUE(transportChecksumOk(s, IPPROTO_TCP));
      EXPECT_EQ(get32(&s[l3 + 4]), seq + static_cast<uint32_t>(at));
      const bool last = i + 1 == segs.size();
      uint8_t flags = c.flags;
      // FIN and PSH speak of the end of the data and so belong to the last segment, while CWR is
      // announced once, on the first. The FIN and CWR case therefore expects 0x90 and then 0x19.
      if (!last) flags &= static_cast<uint8_t>(~(FIN | PSH));
      if (i > 0) flags &= static_cast<uint8_t>(~CWR);
      EXPECT_EQ(s[l3 + 13], flags);
      EXPECT_EQ(0, std::memcmp(&s[l3 + 32], &payload[at], n));
      // Options, window and ack as the super-packet had them.
      EXPECT_EQ(0, std::memcmp(&s[l3 + 8], &super[l3 + 8], 5));
      // Byte 13 is left out of these comparisons because the flags were checked above, and bytes
      // 16 and 17 because the checksum differs from segment to segment.
      EXPECT_EQ(0, std::memcmp(&s[l3 + 14], &super[l3 + 14], 2));
      EXPECT_EQ(0, std::memcmp(&s[l3 + 20], &super[l3 + 20], 12));
      at += n;
    }
  }
}

TEST(GsoSplit, UdpSuperPacketsGetTheirOwnLengthAndChecksum) {
  // IPv4 with DF, then UDP from port 53261 to 53.
  Bytes p = fromHex("4500000012344000401100007f0000017f000001d00d003500000000");
  const Bytes payload = payloadOf(2500, 9);
  p.insert(p.end(), payload.begin(), payload.end());
  // Only the IPv4 length and header checksum are filled in. The UDP length and checksum are still
  // zero, so correct values in the segments can only come from the splitter.
  setLengths(p);
  VirtioNetHeader h;
  h.flags = virtio::NeedsCsum;
  h.gsoType = virtio::GsoUdpL4;
  h.gsoSize = 1200;
  h.csumStart = 20;
  h.csumOffset = 6;
  auto segs = splitAll(p, h);
  ASSERT_EQ(segs.size(), 3u);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Bytes& s = segs[i];
    EXPECT_EQ(get16(&s[20 + 4]), s.size() - 20);
    EXPECT_TRUE(ipv4HeaderChecksumOk(s));
    EXPECT_TRUE(transportChecksumOk(s, IPPROTO_UDP));
    EXPECT_EQ(0, std::memcmp(&s[28], &payload[i * 1200], s.size() - 28));
  }
  // 2500 bytes at 1200 each leave 100 for the third datagram, behind 20 bytes of IPv4 and 8 of UDP
  // header.
  EXPECT_EQ(segs[2].size(), 28u + 100);
}

TEST(GsoSplit, AnOrdinaryPacketHasItsChecksumCompleted) {
  const Bytes payload = payloadOf(301, 1);  // odd length
  Bytes p = tcpPacket(tcp4Headers, payload, ACK | PSH, 77, false);
  VirtioNetHeader h;
  h.flags = virtio::NeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 16;
  auto out = splitAll(p, h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(transportChecksumOk(out[0], IPPROTO_TCP));
  // Comparing the whole packet also shows that nothing but the checksum field was changed.
  EXPECT_EQ(out[0], tcpPacket(tcp4Headers, payload, ACK | PSH, 77, true));

  // Without the flag the packet goes out as it came.
  Bytes whole = tcpPacket(tcp4Headers, payload, ACK, 5, true);
  EXPECT_EQ(splitAll(whole, VirtioNetHeader{}), std::vector<Bytes>{whole});
}

// Each header contradicts its packet in one way: the wrong IP version, a segment size of zero, an
// unknown type, or a checksum start of 20, which falls inside the 40-byte IPv6 header.
TEST(GsoSplit, MalformedSuperPacketsAreDropped) {
  Bytes v4 = tcpPacket(tcp4Headers, payloadOf(3000, 0), ACK, 1, false);
  Bytes v6 = tcpPacket(tcp6Headers, payloadOf(3000, 0), ACK, 1, false);
  VirtioNetHeader wrongFamily = tsoHeader(v4, 1000);
  wrongFamily.gsoType = virtio::GsoTcpV6;
  VirtioNetHeader noSize = tsoHeader(v6, 0);
  VirtioNetHeader unknown = tsoHeader(v4, 1000);
  unknown.gsoType = 3;  // UFO: never enabled
  VirtioNetHeader shortStart = tsoHeader(v6, 1000);
  shortStart.csumStart = 20;
  for (auto [packet, h] : {std::pair{v4, wrongFamily}, std::pair{v6, noSize},
                           std::pair{v4, unknown}, std::pair{v6, shortStart}}) {
    GsoSplitter split;
    EXPECT_FALSE(split.reset(packet, h));
    EXPECT_FALSE(split.pending());
  }
  // Segments larger than the caller's buffer: nothing, and nothing left over.
  EXPECT_TRUE(splitAll(v4, tsoHeader(v4, 1000), 1000).empty());
}

// Segments of one flow as the peer's device would produce them (complete checksums).
std::vector<Bytes> flow(const Bytes& headers, std::size_t payload, uint16_t gsoSize,
                        uint8_t lastFlags = ACK | PSH) {
  // The flags are given to the super-packet, and the splitter then leaves PSH or FIN on the last
  // segment alone. The coalescing tests thus rely on the splitter being right.
  Bytes super = tcpPacket(headers, payloadOf(payload, 5), lastFlags, 1000, false);
  return splitAll(super, tsoHeader(super, gsoSize));
}

struct Taken {
  VirtioNetHeader h;
  Bytes packet;
};
// The taken buffer starts with Headroom bytes, which hold the virtio header from offset 4, and the
// packet follows. Both are copied out, so the result does not depend on the group's storage.
Taken take(TcpCoalescer& group) {
  auto w = group.take();
  Taken t;
  EXPECT_GE(w.size(), TcpCoalescer::Headroom);
  std::memcpy(&t.h, w.data() + 4, sizeof t.h);
  t.packet.assign(w.begin() + TcpCoalescer::Headroom, w.end());
  return t;
}

TEST(TcpCoalesce, InOrderSegmentsJoinAndSplitBackIntoTheSame) {
  for (const Bytes* headers : {&tcp4Headers, &tcp6Headers}) {
    SCOPED_TRACE(isV6(*headers) ? "IPv6" : "IPv4");
    auto segs = flow(*headers, 10 * 1300 + 55, 1300);
    ASSERT_EQ(segs.size(), 11u);
    TcpCoalescer group;
    ASSERT_TRUE(group.start(segs[0]));
    for (std::size_t i = 1; i < segs.size(); ++i) EXPECT_TRUE(group.append(segs[i])) << i;
    EXPECT_EQ(group.segments(), 11);
    Taken t = take(group);
    EXPECT_TRUE(group.empty());
    EXPECT_EQ(t.h.gsoType, isV6(*headers) ? virtio::GsoTcpV6 : virtio::GsoTcpV4);
    EXPECT_EQ(t.h.flags, virtio::NeedsCsum);
    EXPECT_EQ(t.h.gsoSize, 1300);
    EXPECT_EQ(t.h.csumStart, l3Len(t.packet));
    EXPECT_EQ(t.h.hdrLen, l3Len(t.packet) + 32);
    if (!isV6(t.packet)) {
      EXPECT_TRUE(ipv4HeaderChecksumOk(t.packet));
    }
    // The checksum field holds the pseudo-header's sum, for the kernel to complete.
    EXPECT_EQ(get16(&t.packet[l3Len(t.packet) + 16]), refFold(refPseudo(t.packet, IPPROTO_TCP)));
    // PSH came with the last segment only, and the group carries it.
    EXPECT_EQ(t.packet[l3Len(t.packet) + 13], ACK | PSH);
    // The round trip must match byte for byte, so joining may not lose the first segment's ID and
    // sequence number, the options or the short tail of 55 bytes.
    EXPECT_EQ(splitAll(t.packet, t.h), segs);
  }
}

TEST(TcpCoalesce, SegmentsThatDoNotFollowAreNotJoined) {
  auto base = flow(tcp4Headers, 4 * 1000, 1000, ACK);  // four full segments, no PSH
  // Lengths and checksums are redone after the change, the transport checksum last because it
  // covers the changed bytes. The segment is then valid in itself, and a refusal comes from the
  // field that differs.
  auto modified = [&](std::size_t i, auto change) {
    Bytes p = base[i];
    change(p);
    setLengths(p);
    setTransportChecksum(p, IPPROTO_TCP);
    return p;
  };
  struct Case {
    const char* name;
    Bytes next;
  };
  const Case cases[] = {
      {"out of order", base[2]},
      {"repeated", base[0]},
      {"other port", modified(1, [](Bytes& p) { p[20 + 1] ^= 1; })},
      {"other address", modified(1, [](Bytes& p) { p[19] ^= 1; })},
      {"other ack", modified(1, [](Bytes& p) { p[20 + 11] ^= 1; })},
      {"other window", modified(1, [](Bytes& p) { p[20 + 15] ^= 1; })},
      {"other timestamp", modified(1, [](Bytes& p) { p[20 + 31] ^= 1; })},
      {"other TTL", modified(1, [](Bytes& p) { p[8] = 63; })},
      {"FIN", modified(1, [](Bytes& p) { p[20 + 13] |= FIN; })},
      {"larger than the first", modified(1, [](Bytes& p) { p.push_back(1); })},
      {"bad checksum",
       [&] {
         // Here the payload is changed and the checksum deliberately left stale, so the segment is
         // otherwise the right one to follow.
         Bytes p = base[1];
         p.back() ^= 0xff;
         return p;
       }()},
      {"IPv6", flow(tcp6Headers, 2000, 1000, ACK)[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpCoalescer group;
    ASSERT_TRUE(group.start(base[0]));
    EXPECT_FALSE(group.append(c.next));
    // A refused append must leave the group untouched, so that the caller can still send what was
    // held.
    EXPECT_EQ(group.segments(), 1);
    // Alone, the held segment goes out exactly as it came, with no offload asked for.
    Taken t = take(group);
    EXPECT_EQ(t.h.gsoType, virtio::GsoNone);
    EXPECT_EQ(t.h.flags, 0);
    EXPECT_EQ(t.packet, base[0]);
  }
}

TEST(TcpCoalesce, AShortSegmentOrPshEndsTheGroup) {
  auto segs = flow(tcp4Headers, 3 * 1000 + 10, 1000, ACK);  // 1000, 1000, 1000, 10
  auto more = flow(tcp4Headers, 2 * 1000, 1000, ACK);
  TcpCoalescer group;
  ASSERT_TRUE(group.start(segs[0]));
  ASSERT_TRUE(group.append(segs[1]));
  ASSERT_TRUE(group.append(segs[2]));
  ASSERT_TRUE(group.append(segs[3]));  // short: the last one
  Bytes after = more[0];
  // Continues exactly where the short segment ends: that one starts at 4000 and carries 10 bytes,
  // so this one starts at 4010. A gap in the sequence therefore cannot be the reason for the
  // refusal.
  put32(&after[20 + 4], get32(&segs[3][20 + 4]) + 10);
  setTransportChecksum(after, IPPROTO_TCP);
  EXPECT_FALSE(group.append(after));

  auto pushed = flow(tcp4Headers, 3 * 1000, 1000, ACK);
  // With ACK alone the splitter sets no PSH, so it is added by hand to the middle segment. The
  // checksum must follow, or append would refuse the segment for that instead.
  pushed[1][20 + 13] |= PSH;
  setTransportChecksum(pushed[1], IPPROTO_TCP);
  TcpCoalescer second;
  ASSERT_TRUE(second.start(pushed[0]));
  ASSERT_TRUE(second.append(pushed[1]));
  EXPECT_FALSE(second.append(pushed[2]));
  EXPECT_EQ(take(second).packet[20 + 13], ACK | PSH);
}

TEST(TcpCoalesce, OnlyTcpDataWithoutPshStartsAGroup) {
  auto segs = flow(tcp4Headers, 2000, 1000, ACK);
  Bytes pureAck = tcpPacket(tcp4Headers, {}, ACK, 1, true);
  Bytes pushed = tcpPacket(tcp4Headers, payloadOf(100, 0), ACK | PSH, 1, true);
  Bytes syn = tcpPacket(tcp4Headers, payloadOf(100, 0), 0x02, 1, true);
  // Its checksum field holds just the pseudo-header's sum, so it does not verify as a received
  // segment.
  Bytes partial = tcpPacket(tcp4Headers, payloadOf(100, 0), ACK, 1, false);
  Bytes udp = segs[0];
  // Only the protocol byte changes. setLengths then repairs the IPv4 header checksum, which covers
  // that byte.
  udp[9] = IPPROTO_UDP;
  setLengths(udp);
  for (const Bytes* p : {&pureAck, &pushed, &syn, &partial, &udp}) {
    TcpCoalescer group;
    EXPECT_FALSE(group.start(*p));
    EXPECT_TRUE(group.empty());
  }
  TcpCoalescer group;
  EXPECT_TRUE(group.start(segs[0]));
  EXPECT_FALSE(group.start(segs[1]));  // one group at a time
}

TEST(InetChecksum, MatchesTheReferenceAtEveryLengthAndOffset) {
  Bytes data = payloadOf(200, 11);
  // Eight offsets go through every alignment within a 64-bit word, and lengths in steps of seven
  // alternate between odd and even. The starting value 0x1234 checks that an earlier sum is
  // carried on.
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t n = 0; n + off <= data.size(); n += 7) {
      // The two sides are compared after folding, since unfolded sums may differ and still stand
      // for the same checksum.
      EXPECT_EQ(inet::fold(inet::sum(std::span(data).subspan(off, n), 0x1234)),
                refFold(refSum(data.data() + off, n, 0x1234)))
          << off << " " << n;
    }
  }
}

}  // namespace
}  // namespace veltrune
