// The tunnel engine: one Tunnel per service process. A caller starts it with credentials
// (Start) or a kept session token (Resume); it then connects, serves and reconnects on a run
// thread of its own and publishes a Status, until it is stopped (Stop, with a goodbye),
// detached (Detach, keeping the token), or the server or an error ends the session.
//
// Threads: callers of the public operations; the run thread (handshake, applying the
// configuration, serving); per connection a reader and a writer; per device a pump.
// Locks: mu guards the fields marked so below; rmu guards the device and the applied routes.
// Order: rmu before mu. mu is never held while waiting or doing I/O (closing live excepted,
// which does not block); rmu is held across the System calls that change the interface and
// routes, which it serialises, and never while waiting for another thread. Hand-overs: q/free (packets), conn::ctl (control frames), kick (a
// pending nudge), stop/done (one-shot per run).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/sync.h"
#include "service/engine/conn.h"
#include "service/net/system.h"
#include "vtp/vtp.h"

namespace veltrune {

enum StateCode : int {
  StateIdle = 0,
  StateConnecting = 1,
  StateConnected = 2,
  StateReconnecting = 3,
  StateDisconnecting = 4,
  StateError = 5,
};

// "idle", "connecting", ...
const char* stateName(int code);

// The published tunnel status.
struct Status {
  std::string State;
  std::string Server;
  std::string User;
  std::string IP;
  std::string Message;
  int64_t Since = 0;
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  std::string Mode;
};

// Outcome of one connection attempt.
enum OpenOutcome : int {
  openOK = 0,
  openRetry = 1,
  openFatal = 2,
  openTokenRefused = 3,
};

// A pooled packet buffer: 4 bytes of header room, then up to 2048 bytes of IP packet.
struct packet {
  static constexpr std::size_t Size = 2052;
  std::array<uint8_t, Size> b;
  std::size_t n = 0;  // bytes in use, header included
};

struct DetachResult {
  std::string server;
  std::string user;
  std::string token;
  bool ok = false;
};

class Tunnel {
 public:
  // NewTunnel: hooks get their defaults, the packet pool is filled, state is idle.
  explicit Tunnel(System& sys, Clock& clock = realClock());
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  Result Start(const std::string& server, const std::string& user, const std::string& password);
  Result Resume(const std::string& server, const std::string& user, const std::string& token);
  void Stop(Duration timeout);
  DetachResult Detach();
  void DropConnection();
  void Nudge();
  veltrune::Status Status();
  bool Active();

  // --- Hooks (Part of creating the tunnel; replace before the first start) ---
  std::function<Expected<std::vector<IPAddr>>(const std::string& server)> resolve;
  std::function<Expected<std::shared_ptr<NetConn>>(const IPAddr& addr)> dialTCP;
  std::function<TlsConfig(const std::string& server)> tlsConfig;
  // Prefixes that replace the server's routes (console --routes); set before the first start.
  std::vector<std::string> routeOverride;
  // The handshake's deadline; tests shorten it.
  Duration handshakeTimeout = std::chrono::seconds(15);

  // --- One connection attempt (handshake), used by the run thread and by the probe ---
  struct Attempt {
    std::unique_ptr<conn> c;  // only with openOK
    OpenOutcome outcome = openRetry;
    std::string message;
  };
  // Refreshes addrs; an error only when nothing resolves and no address is known.
  Result doResolve();
  Attempt open(OneShot& stop);
  // Writes the upgrade request, with the session token or else the password as its
  // credential, into out (empty); the caller wipes out once the request is sent.
  void upgradeRequest(std::string& out);

  // Fields of the run thread (set by begin before the thread starts, then only by it).
  std::string server;
  std::string user;
  std::string token;
  std::vector<uint8_t> pass;
  std::vector<IPAddr> addrs;

 private:
  friend class TunnelTestPeer;

  Result begin(const std::string& server, const std::string& user,
               const std::string& password, const std::string& token);
  void run(std::shared_ptr<OneShot> stop, std::shared_ptr<OneShot> done);
  void setStatus(int state, const std::string& message);
  void setLive(std::shared_ptr<NetConn> live);

  // Data plane.
  void pump(Device* dev);
  bool serve(conn& c, OneShot& stop);
  void reader(conn& c, Device* dev);
  void writer(conn& c);

  // Applying the configuration.
  Result applyConfig(const vtp::Config& cfg);
  void applyRoutes(const std::vector<std::string>& routes);
  void closeDevice();

  System& sys_;
  Clock& clock_;

  std::mutex mu;
  int state = StateIdle;                 // mu
  veltrune::Status st;                   // mu
  bool running = false;                  // mu
  std::shared_ptr<OneShot> stop;         // mu; new for every run
  std::shared_ptr<OneShot> done;         // mu; new for every run
  OneSlot kick;                          // a pending nudge
  bool detach = false;                   // mu
  std::shared_ptr<NetConn> live;         // mu
  std::string detachedToken;             // mu

  std::mutex rmu;
  std::unique_ptr<Device> dev;           // rmu
  std::string appliedIP;                 // rmu
  std::vector<Prefix> appliedRoutes;     // rmu
  std::thread pumpThread;                // rmu; lives as long as dev

  std::vector<packet> pool;              // 264 packets, created once
  BoundedQueue<packet*> q{256};
  BoundedQueue<packet*> free{264};
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};

  std::thread runThread;
};

}  // namespace veltrune
