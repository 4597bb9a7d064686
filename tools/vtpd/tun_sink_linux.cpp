// The "tun" sink: real traffic between the client and the server's kernel. Each session gets a
// TUN interface of its own ("vts0", "vts1", ...) whose address is the session's gateway and
// whose peer is the client's tunnel address, so the server's kernel routes packets for the
// client into it like any other point-to-point link (pings, TCP, whatever the server's
// namespace offers).
//
// Settings (--sink-arg): mtu=N (default 1400).
//
// Threads: only the session thread uses the device. It calls fromClient (writes to the device,
// which may hold TCP segments back to write them together), flush before it waits for the
// client, and, when the device is readable, onReadable (reads what is waiting and sends it to
// the client). An answer the kernel makes at once (an echo reply, a TCP acknowledgement) is often
// read right after the write that caused it, without any thread waking up. Counters are atomic
// (stats() comes from other threads); nothing else is shared.
#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/netaddr.h"
#include "service/log/log.h"
#include "service/net/linux/paths_linux.h"
#include "service/net/linux/tun_linux.h"
#include "service/net/sh.h"
#include "tools/vtpd/packet_sink.h"

namespace vtpd {
namespace {

using veltrune::Expected;
using veltrune::fail;

constexpr std::size_t headerRoom = 4;
// The most packets one onReadable call takes from the device, so that the client's own frames
// are read in between when both directions are busy.
constexpr int readBatch = 64;

class TunSink final : public PacketSink {
 public:
  TunSink(std::unique_ptr<veltrune::TunDevice> dev, ClientLink& link)
      : dev_(std::move(dev)), link_(link), out_(headerRoom + 65535), in_(headerRoom + 65535) {}

  ~TunSink() override { (void)dev_->Close(); }

  void fromClient(std::span<const uint8_t> packet) override {
    // Only IPv4 goes to the interface; the device's header is written in front of it.
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet.size() + headerRoom > out_.size()) {
      ignored_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::copy(packet.begin(), packet.end(), out_.begin() + headerRoom);
    if (dev_->Write(std::span(out_.data(), headerRoom + packet.size()))) {
      toKernel_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void flush() override { (void)dev_->Flush(); }

  std::string_view name() const override { return "tun"; }

  nlohmann::json stats() const override {
    return {{"interface", dev_->Name()},
            {"toKernel", toKernel_.load()},
            {"toClient", toClient_.load()},
            {"ignored", ignored_.load()},
            // Never any: a packet the client cannot take yet waits in the device's queue.
            {"dropped", 0}};
  }

  int readableFd() const override { return dev_->readableFd(); }

  void onReadable() override {
    // The packets left of the device's last read are taken too, whatever the batch: the
    // descriptor does not say they are there.
    for (int i = 0; i < readBatch || dev_->readPending(); ++i) {
      auto n = dev_->TryRead(in_);
      if (!n || *n == 0) return;
      if (*n <= headerRoom || (in_[headerRoom] >> 4) != 4) continue;
      link_.sendNow(std::span(in_.data() + headerRoom, *n - headerRoom));
      toClient_.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  std::unique_ptr<veltrune::TunDevice> dev_;
  ClientLink& link_;
  std::vector<uint8_t> out_;  // the session thread's write buffer
  std::vector<uint8_t> in_;   // the session thread's read buffer
  std::atomic<uint64_t> toKernel_{0}, toClient_{0}, ignored_{0};
};

Expected<std::unique_ptr<PacketSink>> makeTunSink(const SinkContext& ctx) {
  auto client = veltrune::IPAddr::parse(ctx.clientIP);
  auto gateway = veltrune::IPAddr::parse(ctx.gateway);
  if (!client || !client->is4() || !gateway || !gateway->is4()) {
    return fail("tun sink: the session's addresses are not IPv4 (" + ctx.clientIP + ", " +
                ctx.gateway + ")");
  }
  std::string mtu = "1400";
  if (auto it = ctx.args.find("mtu"); it != ctx.args.end()) mtu = it->second;
  if (mtu.empty() || mtu.find_first_not_of("0123456789") != std::string::npos) {
    return fail("tun sink: mtu " + mtu + " is not a number");
  }

  auto dev = veltrune::TunDevice::open("/dev/net/tun", "vts");
  if (!dev) return fail("tun sink: " + dev.error().text());
  std::string ifname = (*dev)->Name();
  std::string ip = veltrune::defaultLinuxPaths().ip;
  for (const auto& args :
       {std::vector<std::string>{"addr", "add", gateway->text(), "peer", client->text(), "dev",
                                 ifname},
        std::vector<std::string>{"link", "set", "dev", ifname, "mtu", mtu, "up"}}) {
    if (auto r = veltrune::sh(ip, args).result; !r) return fail("tun sink: " + r.error().text());
  }
  veltrune::Logf("session {}: tun sink {}: {}", ctx.sessionId, ifname, (*dev)->mode());
  return std::make_unique<TunSink>(std::move(*dev), *ctx.link);
}

[[maybe_unused]] const bool registered = registerSink("tun", makeTunSink);

}  // namespace
}  // namespace vtpd
