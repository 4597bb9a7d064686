// Throughput of the tunnel's data plane on loopback: IPv4 packets from an in-memory device go
// through the engine and a TLS connection to the reference server, which echoes them back to
// the device. Reports Gbit/s and packets/s for 1500- and 100-byte packets, the allocations per
// packet counted while measuring (operator new is replaced below), and what a plain OpenSSL TLS
// stream moves on the same loopback, written in 1500-byte messages and in record-sized ones.
// The last line is Veltrune's 1500-byte throughput over the faster plain stream: the engine
// batches its frames, so the one-write-per-message stream alone would flatter it.
//
//   engine_bench [seconds per run, default 3] [veltrune|plain: only that side, for profiling]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bench/engine/plain_tls.h"
#include "service/engine/tunnel.h"
#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace veltrune::bench {
namespace {

using namespace std::chrono_literals;

// A device that always has a packet to read, as long as fewer than `window` of them are on
// their way through the tunnel and back, and that counts what comes back. It is meant to cost
// the engine nothing a kernel device would not: the count is atomic, so the pump and the
// reader never meet on a lock here, and a pump that found the window full is woken once
// `wakeBatch` packets have come back (as a TCP sender is by an acknowledgement that covers
// several segments), not by every packet.
class EchoDevice final : public Device {
 public:
  EchoDevice(std::size_t size, std::size_t window) : window_(window), packet_(4 + size, 0x5a) {
    packet_[3] = 2;
    packet_[4] = 0x45;
    packet_[6] = static_cast<uint8_t>(size >> 8);
    packet_[7] = static_cast<uint8_t>(size);
  }

  Result Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return fail("invalid argument");
    }
    cv_.notify_all();
    return {};
  }
  std::string Name() const override { return "bench0"; }

  // Called by the pump alone, so nothing else raises the count between the check and the add.
  Expected<std::size_t> Read(std::span<uint8_t> buf) override {
    if (inFlight_.load() >= window_) {
      std::unique_lock lock(mu_);
      pumpWaiting_ = true;
      cv_.wait(lock, [&] { return closed_.load() || inFlight_.load() + wakeBatch <= window_; });
      pumpWaiting_ = false;
    }
    if (closed_.load()) return fail("device closed", ErrorKind::Closed);
    inFlight_.fetch_add(1);
    std::memcpy(buf.data(), packet_.data(), packet_.size());
    return packet_.size();
  }

  // Called by the reader alone. The count is taken down before pumpWaiting_ is read, and the
  // pump sets pumpWaiting_ before it reads the count (both sequentially consistent), so a
  // pump about to wait either sees the room or is seen waiting.
  Expected<std::size_t> Write(std::span<uint8_t> buf) override {
    received.fetch_add(1, std::memory_order_relaxed);
    std::size_t n = inFlight_.load();
    while (n > 0 && !inFlight_.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0 && n - 1 + wakeBatch <= window_ && pumpWaiting_.load()) {
      { std::lock_guard lock(mu_); }  // the pump is inside cv_.wait, not between check and wait
      cv_.notify_one();
    }
    return buf.size();
  }
  Result Flush() override { return {}; }

  std::atomic<uint64_t> received{0};

 private:
  static constexpr std::size_t wakeBatch = 16;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> pumpWaiting_{false};
  std::atomic<std::size_t> inFlight_{0};
  const std::size_t window_;
  std::vector<uint8_t> packet_;
};

// A System that changes nothing and hands out one EchoDevice.
class BenchSystem final : public System {
 public:
  BenchSystem(std::size_t size, std::size_t window) : size_(size), window_(window) {}
  Result AddRoute(const std::string&, const Prefix&) override { return {}; }
  void ClearDNS() override {}
  Result Configure(const std::string&, const std::string&, const std::string&, int, int) override {
    return {};
  }
  Result DelRoute(const std::string&, const Prefix&) override { return {}; }
  std::string DeviceID() override { return "00000000000000000000000000000000"; }
  void EnsureHostRoute(const IPAddr&) override {}
  std::string OSDescription() override { return "bench"; }
  Expected<std::unique_ptr<Device>> OpenDevice() override {
    auto d = std::make_unique<EchoDevice>(size_, window_);
    device = d.get();
    return std::unique_ptr<Device>(std::move(d));
  }
  void RemoveHostRoute() override {}
  Result SetDNS(const std::string&, const std::vector<std::string>&) override { return {}; }

  std::atomic<EchoDevice*> device{nullptr};

 private:
  std::size_t size_, window_;
};

struct TunnelResult {
  double seconds = 0;
  uint64_t packets = 0;      // came back to the device
  uint64_t sent = 0;         // went out (tx / size)
  uint64_t allocations = 0;  // in the whole process while measuring
  double cpuSeconds = 0;     // used by this process and the server while measuring
};

constexpr std::size_t window = 256;

TunnelResult runTunnel(testing::VtpdProcess& server, std::size_t size,
                       std::chrono::milliseconds d) {
  BenchSystem sys(size, window);
  Tunnel tunnel(sys);
  const uint16_t port = server.port();
  tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
    return std::vector<IPAddr>{IPAddr::v4(0x7f000001)};
  };
  tunnel.dialTCP = [port](const IPAddr& a) { return NetConn::dial(a, port, 5s); };
  if (auto r = tunnel.Start("vpn.test.veltrune", "alice", "secret"); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  for (int i = 0; tunnel.Status().State != "connected"; ++i) {
    if (i > 1000) {
      std::fprintf(stderr, "not connected: %s\n", tunnel.Status().Message.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(10ms);
  }
  EchoDevice* dev = sys.device.load();
  std::this_thread::sleep_for(300ms);  // warm up

  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t got0 = dev->received.load(), tx0 = tunnel.Status().Tx;
  // The CPU readings allocate, so they stay outside the allocation count.
  const double cpu0 = processCpuSeconds(::getpid()) + processCpuSeconds(server.pid());
  const uint64_t alloc0 = allocations.load();
  std::this_thread::sleep_for(d);
  const uint64_t alloc1 = allocations.load();
  const double cpu1 = processCpuSeconds(::getpid()) + processCpuSeconds(server.pid());
  const uint64_t got1 = dev->received.load(), tx1 = tunnel.Status().Tx;
  const auto t1 = std::chrono::steady_clock::now();
  tunnel.Stop(8s);

  TunnelResult out;
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  out.packets = got1 - got0;
  out.sent = (tx1 - tx0) / size;
  out.allocations = alloc1 - alloc0;
  out.cpuSeconds = cpu1 - cpu0;
  return out;
}

double gbits(uint64_t packets, std::size_t size, double seconds) {
  return static_cast<double>(packets) * static_cast<double>(size) * 8 / seconds / 1e9;
}

// How busy the machine's cores were with this run, and the CPU time it took per gigabyte that
// came back: on a shared machine the second figure moves less than the throughput does.
std::string cpuText(double cpuSeconds, double seconds, uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "cpu %.2f cores, %.2f s/GB", cpuSeconds / seconds,
                bytes ? cpuSeconds / (static_cast<double>(bytes) / 1e9) : 0.0);
  return text;
}

// The machine's load average, "1 5 15" minutes: on a small machine the figures depend on what
// else runs.
void printLoad(const char* when) {
  char text[64] = "unknown";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    float a = 0, b = 0, c = 0;
    if (std::fscanf(f, "%f %f %f", &a, &b, &c) == 3) {
      std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    }
    std::fclose(f);
  }
  std::printf("load average %s: %s\n", when, text);
}

}  // namespace
}  // namespace veltrune::bench

int main(int argc, char** argv) {
  using namespace veltrune::bench;
  // The yardstick's plain sockets would raise SIGPIPE when one side closes first.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto duration =
      std::chrono::milliseconds(static_cast<int64_t>((argc > 1 ? std::atof(argv[1]) : 3.0) * 1000));
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "veltrune" && only != "plain") {
    std::fprintf(stderr, "usage: engine_bench [seconds] [veltrune|plain]\n");
    return 2;
  }

  auto certs = veltrune::testing::TestCerts::get();
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().text().c_str());
    return 1;
  }
  certs->trustTestCA();
  auto started = veltrune::testing::VtpdProcess::start({.args = {"--sink", "echo"}});
  if (!started) {
    std::fprintf(stderr, "vtpd: %s\n", started.error().text().c_str());
    return 1;
  }
  veltrune::testing::VtpdProcess& server = **started;
  printLoad("before");

  double veltrune1500 = 0;
  for (std::size_t size : {1500u, 100u}) {
    if (only == "plain") break;
    auto r = runTunnel(server, size, duration);
    double g = gbits(r.packets, size, r.seconds);
    if (size == 1500) veltrune1500 = g;
    std::printf(
        "veltrune %4zu B: %6.2f Gbit/s  %9.0f packets/s  %.3f allocations/packet (send path)  "
        "%s\n",
        size, g, r.packets / r.seconds,
        r.sent ? static_cast<double>(r.allocations) / static_cast<double>(r.sent) : 0.0,
        cpuText(r.cpuSeconds, r.seconds, r.packets * size).c_str());
  }
  if (only == "veltrune") {
    printLoad("after");
    return 0;
  }
  auto plain =
      runPlainTls(certs->certFile("server"), certs->keyFile("server"), 1500, window, duration);
  double plainG = gbits(plain.messages, 1500, plain.seconds);
  std::printf("plain TLS 1500 B: %6.2f Gbit/s  %9.0f messages/s  %s\n", plainG,
              plain.messages / plain.seconds,
              cpuText(plain.cpuSeconds, plain.seconds, plain.messages * 1500).c_str());
  auto big = runPlainTls(certs->certFile("server"), certs->keyFile("server"), 16384, 24, duration);
  double bigG = gbits(big.messages, 16384, big.seconds);
  std::printf("plain TLS 16384 B: %6.2f Gbit/s (record-sized writes)  %s\n", bigG,
              cpuText(big.cpuSeconds, big.seconds, big.messages * 16384).c_str());
  printLoad("after");
  if (only == "plain") return 0;
  double yardstick = std::max(plainG, bigG);
  std::printf("ratio %.2f\n", yardstick > 0 ? veltrune1500 / yardstick : 0.0);
  return 0;
}
