// The packet data plane: the pump moves packets from the device into the send queue, the
// writer frames them (and control frames) onto the TLS stream in batches, the reader hands
// received packets to the device and handles control frames, and serve supervises one
// connection (keepalive pings, receive timeout, sleep detection, nudges, stop and goodbye).
//
// Packets never get copied on the way out: each pooled packet keeps 4 bytes in front of the IP
// packet, which hold the device's header when it is read and the frame header when it is
// written, and the packet returns to the pool once its bytes are in the buffered writer. On the
// way in, one receive buffer per connection holds the frame header in front of the payload, so
// the device gets the frame in place, its header rewritten; the reader flushes the device
// whenever the next frame is not buffered yet, so packets the device holds back to write
// together never wait for the stream.
//
// Threads: the pump (one per device, for the device's life), the reader and the writer (one
// each per connection), serve on the run thread. Only the writer writes the stream, only the
// reader reads it. q/free/ctl are bounded queues; dead is a one-shot; lastRx, rx and tx are
// atomic. The reader takes rmu (then mu) when a new configuration brings routes; serve takes
// mu for detach and the state. Nothing here holds a lock while it waits.
#include <algorithm>
#include <chrono>
#include <thread>

#include "service/engine/tunnel.h"
#include "service/log/log.h"

namespace veltrune {

namespace {

// The writer keeps collecting frames while fewer than this many bytes are buffered.
constexpr std::size_t batchLimit = 49152;
constexpr auto tickEvery = std::chrono::seconds(1);
// More wall-clock time than this between two ticks means the machine slept.
constexpr int64_t sleepGapMillis = 20000;
constexpr auto goodbyeLimit = std::chrono::seconds(2);

// The longest ping interval and receive timeout taken from the server: a longer one means
// "never" in practice, and bounding it keeps the conversion to a duration (and to
// milliseconds) from overflowing.
constexpr int64_t maxServerSeconds = 24 * 60 * 60;

// A server's interval in seconds: the fallback when it is 0 or less, at most a day.
int64_t serverSeconds(int64_t value, int64_t fallback) {
  return value > 0 ? std::min(value, maxServerSeconds) : fallback;
}

uint16_t frameLength(const uint8_t* header) {
  return static_cast<uint16_t>((header[2] << 8) | header[3]);
}

}  // namespace

void Tunnel::pump(Device* d) {
  for (;;) {
    packet* p = free.pop(clock_);
    auto n = d->Read(std::span(p->b));
    if (!n) {
      free.tryPush(p);
      return;
    }
    if (*n <= vtp::HeaderSize) {
      free.tryPush(p);
      continue;
    }
    p->n = *n;
    // Never wait here: under load, dropping at the interface beats stalling its reads.
    if (!q.tryPush(p)) free.tryPush(p);
  }
}

void Tunnel::writer(conn& c) {
  std::vector<std::shared_ptr<OneShot>> acks;
  acks.reserve(c.ctl.capacity());

  auto writePacket = [&](packet* p) -> Result {
    const std::size_t len = p->n - vtp::HeaderSize;
    vtp::PutHeader(std::span<uint8_t, vtp::HeaderSize>(p->b.data(), vtp::HeaderSize),
                   vtp::FrameData, static_cast<uint16_t>(len));
    Result r = c.bw.write(std::span<const uint8_t>(p->b.data(), p->n));
    if (r) tx += len;
    free.tryPush(p);
    return r;
  };
  auto writeControl = [&](ctlFrame& f) -> Result {
    Result r = c.bw.write(f.b);
    if (r && f.ack) acks.push_back(std::move(f.ack));
    return r;
  };

  for (;;) {
    waitAny(clock_, {&c.dead, &c.ctl, &q});
    if (c.isDead()) break;
    // One control frame and one packet per round, so that a busy send queue cannot hold back
    // a pong or the goodbye for long.
    Result r;
    for (;;) {
      bool took = false;
      if (auto f = c.ctl.tryPop()) {
        took = true;
        if (r = writeControl(*f); !r) break;
      }
      if (auto p = q.tryPop()) {
        took = true;
        if (r = writePacket(*p); !r) break;
      }
      if (!took || c.bw.buffered() >= batchLimit) break;
    }
    if (r) r = c.bw.flush();
    if (!r) break;
    for (auto& ack : acks) ack->set();
    acks.clear();
  }
  c.kill();
}

void Tunnel::reader(conn& c, Device* d) {
  std::vector<uint8_t> buf(vtp::MaxFrame);
  for (;;) {
    // The device may hold packets back to hand them over together: they go before any wait.
    if (!vtp::FrameBuffered(c.br)) (void)d->Flush();
    if (auto r = c.br.readFull(std::span(buf).first(vtp::HeaderSize)); !r) {
      if (!c.isDead()) Logf("connection lost: {}", r.error());
      break;
    }
    if (buf[1] != 0) {
      Logf("connection lost: bad frame");
      break;
    }
    const std::size_t len = frameLength(buf.data());
    auto payload = std::span(buf).subspan(vtp::HeaderSize, len);
    if (!c.br.readFull(payload)) break;
    c.lastRx = clock_.wallMillis();

    switch (buf[0]) {
      case vtp::FrameData:
        // Only IPv4 goes to the device; the frame header becomes the device header.
        if (len >= 20 && (payload[0] >> 4) == 4) {
          (void)d->Write(std::span(buf).first(vtp::HeaderSize + len));
          rx += len;
        }
        break;
      case vtp::FrameConfig:
        if (auto cfg = vtp::ParseConfig(payload)) applyRoutes(cfg->routes.items);
        break;
      case vtp::FramePing:
        (void)c.ctl.tryPush(ctlFrame{vtp::BuildPong(payload), nullptr});
        break;
      case vtp::FrameBye: {
        auto bye = vtp::ParseBye(payload);
        c.bye = bye ? *bye : vtp::Bye{};
        c.kill();
        return;
      }
      default:
        break;
    }
  }
  c.kill();
}

bool Tunnel::serve(conn& c, OneShot& stopping) {
  using namespace std::chrono;
  const Duration pingEvery = seconds(serverSeconds(c.cfg.keepalive, 15));
  const int64_t timeoutSeconds = serverSeconds(c.cfg.timeout, 60);

  c.lastRx = clock_.wallMillis();
  Device* d;
  {
    std::lock_guard lock(rmu);
    d = dev.get();
  }
  std::thread readerThread([this, &c, d] { reader(c, d); });
  std::thread writerThread([this, &c] { writer(c); });

  TimePoint nextTick = clock_.now() + tickEvery;
  TimePoint lastPing = clock_.now();
  int64_t prevTickWall = clock_.wallMillis();
  bool byStop = false;
  for (;;) {
    // Stop first, so that a pending nudge cannot cost the goodbye; a nudge before a dead
    // connection, so that the nudge that dropped it is what the log says.
    int which = waitAny(clock_, {&stopping, &kick, &c.dead}, nextTick);
    if (which == 0) {
      byStop = true;
      break;
    }
    if (which == 1) {
      // The nudge stays in kick: the wait before reconnecting takes it and ends at once, so a
      // nudge reconnects now whichever of it and the dropped connection was seen first.
      Logf("nudge: reconnect now");
      break;
    }
    if (which == 2) break;

    const TimePoint t = clock_.now();
    const int64_t tWall = clock_.wallMillis();
    nextTick += tickEvery;
    if (nextTick <= t) nextTick = t + tickEvery;  // a ticker drops the ticks it missed
    // Wall-clock time, not monotonic: only the wall clock counts the time the machine slept,
    // and after a sleep the connection is surely gone even if the socket has not noticed.
    if (int64_t gap = tWall - prevTickWall; gap > sleepGapMillis) {
      Logf("woke up after {}s: reconnect now", gap / 1000);
      break;
    }
    if (tWall - c.lastRx.load() > timeoutSeconds * 1000) {
      Logf("no data from server for {}s", timeoutSeconds);
      break;
    }
    if (t - lastPing >= pingEvery) {
      (void)c.ctl.tryPush(ctlFrame{vtp::BuildPing(tWall), nullptr});
      lastPing = t;
    }
    prevTickWall = tWall;
  }

  bool detached;
  {
    std::lock_guard lock(mu);
    detached = detach;
  }
  if (byStop && !detached && !c.isDead()) {
    setStatus(StateDisconnecting, "กำลังตัดการเชื่อมต่อ");
    auto ack = std::make_shared<OneShot>();
    auto bye = vtp::GoodbyeFrame();
    if (c.ctl.tryPush(ctlFrame{{bye.begin(), bye.end()}, ack})) {
      waitAny(clock_, {ack.get(), &c.dead}, clock_.now() + goodbyeLimit);
    }
  }

  c.kill();
  readerThread.join();
  writerThread.join();
  setLive(nullptr);
  return byStop;
}

}  // namespace veltrune
