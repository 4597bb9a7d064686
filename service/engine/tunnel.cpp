// The Tunnel's lifecycle: creating it, the public operations, and the run thread that
// resolves, connects, serves and reconnects on a fixed schedule.
//
// Threads: callers of the public operations (any thread); the run thread (one per run; it
// also runs the handshake, applying the configuration and serving). The data plane's threads
// (reader, writer, pump) live in data_plane.cpp and reach this file only through setStatus,
// setLive and the route code.
// Locks: mu guards state, st, running, stop, done, detach, live and detachedToken; rmu guards
// the device and the applied routes. Order: rmu before mu. Neither is held while waiting or
// doing network I/O; closing live under mu is allowed because it never blocks.
// Hand-overs: stop/done are one-shot signals made new for every run; kick is a one-slot
// signal for a pending nudge; server, user, token, pass and addrs are written by begin (under
// mu, before the run thread exists) and afterwards only by the run thread.
#include "service/engine/tunnel.h"

#include <openssl/crypto.h>

#include "service/engine/hooks.h"
#include "service/log/log.h"

namespace veltrune {

namespace {

constexpr std::size_t poolSize = 264;

const char* const msgIdle = "ไม่ได้เชื่อมต่อ";

}  // namespace

const char* stateName(int code) {
  switch (code) {
    case StateIdle:
      return "idle";
    case StateConnecting:
      return "connecting";
    case StateConnected:
      return "connected";
    case StateReconnecting:
      return "reconnecting";
    case StateDisconnecting:
      return "disconnecting";
    case StateError:
      return "error";
  }
  return "";
}

Tunnel::Tunnel(System& sys, Clock& clock)
    : resolve(defaultResolve),
      dialTCP(defaultDialTCP),
      tlsConfig(defaultTlsConfig),
      sys_(sys),
      clock_(clock),
      pool(poolSize) {
  for (auto& p : pool) free.tryPush(&p);
  st.State = stateName(StateIdle);
  st.Message = msgIdle;
}

Tunnel::~Tunnel() {
  Stop(std::chrono::seconds(8));
  std::thread t;
  {
    std::lock_guard lock(mu);
    t = std::move(runThread);
  }
  if (t.joinable()) t.join();
  // A run always closes its device when it finishes; this only covers a run that was still
  // finishing when Stop gave up waiting, which the join above has now seen through.
  closeDevice();
}

void Tunnel::setStatus(int code, const std::string& message) {
  std::lock_guard lock(mu);
  state = code;
  st.Message = message;
}

void Tunnel::setLive(std::shared_ptr<NetConn> c) {
  std::lock_guard lock(mu);
  live = std::move(c);
}

veltrune::Status Tunnel::Status() {
  veltrune::Status out;
  {
    std::lock_guard lock(mu);
    out = st;
    out.State = stateName(state);
  }
  out.Rx = rx.load();
  out.Tx = tx.load();
  return out;
}

bool Tunnel::Active() {
  std::lock_guard lock(mu);
  return running;
}

}  // namespace veltrune
