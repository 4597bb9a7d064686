// The "icmp" sink: answers ICMP echo requests that the client sends to its gateway address, as a
// router at the far end of the tunnel would, and ignores every other packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/vtpd/packet_sink.h"

namespace vtpd {

class IcmpResponder final : public PacketSink {
 public:
  // gateway: the IPv4 address (host order) that answers.
  IcmpResponder(uint32_t gateway, ClientLink& link);

  void fromClient(std::span<const uint8_t> packet) override;
  std::string_view name() const override { return "icmp"; }
  nlohmann::json stats() const override;

  // The echo reply to packet when it is an echo request to gateway; empty otherwise. The
  // result is a view into a buffer of this object, valid until the next call.
  std::span<const uint8_t> replyTo(std::span<const uint8_t> packet);

 private:
  uint32_t gateway_;
  ClientLink& link_;
  std::vector<uint8_t> reply_;
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> ignored_{0};
};

// The Internet checksum (RFC 1071) of data.
uint16_t internetChecksum(std::span<const uint8_t> data);

}  // namespace vtpd
