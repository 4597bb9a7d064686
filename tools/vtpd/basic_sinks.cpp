// The two simplest sinks. "echo" sends every packet straight back to the client, for throughput
// measurements: nothing is allocated per packet, the payload goes from the session's receive
// buffer into its buffered writer. "drop" only counts.
//
// Counters are written by the session thread and read by the control thread, hence atomic.
#include <atomic>
#include <nlohmann/json.hpp>

#include "tools/vtpd/packet_sink.h"

namespace vtpd {
namespace {

class EchoSink final : public PacketSink {
 public:
  explicit EchoSink(ClientLink& link) : link_(link) {}
  void fromClient(std::span<const uint8_t> packet) override {
    link_.sendNow(packet);
    echoed_.fetch_add(1, std::memory_order_relaxed);
  }
  std::string_view name() const override { return "echo"; }
  nlohmann::json stats() const override { return {{"echoed", echoed_.load()}}; }

 private:
  ClientLink& link_;
  std::atomic<uint64_t> echoed_{0};
};

class DropSink final : public PacketSink {
 public:
  void fromClient(std::span<const uint8_t>) override {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  std::string_view name() const override { return "drop"; }
  nlohmann::json stats() const override { return {{"dropped", dropped_.load()}}; }

 private:
  std::atomic<uint64_t> dropped_{0};
};

[[maybe_unused]] const bool echoRegistered = registerSink(
    "echo", [](const SinkContext& ctx) -> veltrune::Expected<std::unique_ptr<PacketSink>> {
      return std::make_unique<EchoSink>(*ctx.link);
    });
[[maybe_unused]] const bool dropRegistered =
    registerSink("drop", [](const SinkContext&) -> veltrune::Expected<std::unique_ptr<PacketSink>> {
      return std::make_unique<DropSink>();
    });

}  // namespace
}  // namespace vtpd
