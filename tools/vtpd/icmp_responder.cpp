/*
 * Builds each echo reply by editing a copy of the request: addresses swapped, type changed, TTL
 * and both checksums renewed, while identifier, sequence number and payload stay as they came.
 * fromClient sends what replyTo returns and counts it; an empty result counts as ignored.
 */
#include "tools/vtpd/icmp_responder.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/netaddr.h"

namespace vtpd {

namespace {

constexpr uint8_t protoICMP = 1;
constexpr uint8_t icmpEchoReply = 0;
constexpr uint8_t icmpEchoRequest = 8;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += get16(&data[i]);
  // An odd last byte is the high half of a word whose low half is zero.
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 total length has 16 bits, so 65535 bytes hold any packet replyTo accepts.
IcmpResponder::IcmpResponder(uint32_t gateway, ClientLink& link)
    : gateway_(gateway), link_(link), reply_(65535) {}

std::span<const uint8_t> IcmpResponder::replyTo(std::span<const uint8_t> p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return {};
  // The header length is counted in 4-byte words: a first byte of 0x45 gives 20.
  std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  std::size_t total = get16(&p[2]);
  bool fragment = (get16(&p[6]) & 0x3fff) != 0;  // more-fragments flag or an offset
  // These bounds must come before the reads at p[ihl]; the 8 is the ICMP echo header.
  if (ihl < 20 || total < ihl + 8 || total > p.size() || fragment) return {};
  if (p[9] != protoICMP || get32(&p[16]) != gateway_) return {};
  if (p[ihl] != icmpEchoRequest || p[ihl + 1] != 0) return {};

  uint8_t* r = reply_.data();
  std::copy_n(p.begin(), total, r);
  std::copy_n(&p[12], 4, r + 16);  // the requester becomes the destination
  std::copy_n(&p[16], 4, r + 12);
  r[8] = 64;  // TTL
  // The checksum field must be zero while the sum is taken.
  put16(r + 10, 0);
  put16(r + 10, internetChecksum({r, ihl}));
  r[ihl] = icmpEchoReply;
  put16(r + ihl + 2, 0);
  put16(r + ihl + 2, internetChecksum({r + ihl, total - ihl}));
  return {r, total};
}

void IcmpResponder::fromClient(std::span<const uint8_t> packet) {
  auto reply = replyTo(packet);
  if (reply.empty()) {
    ignored_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  link_.sendNow(reply);
  answered_.fetch_add(1, std::memory_order_relaxed);
}

nlohmann::json IcmpResponder::stats() const {
  return {{"answered", answered_.load()}, {"ignored", ignored_.load()}};
}

namespace {

[[maybe_unused]] const bool registered = registerSink(
    "icmp", [](const SinkContext& ctx) -> veltrune::Expected<std::unique_ptr<PacketSink>> {
      auto gw = veltrune::IPAddr::parse(ctx.gateway);
      if (!gw || !gw->is4()) {
        return veltrune::fail("icmp sink: gateway " + ctx.gateway + " is not an IPv4 address");
      }
      return std::make_unique<IcmpResponder>(gw->v4Bits(), *ctx.link);
    });

}  // namespace
}  // namespace vtpd
