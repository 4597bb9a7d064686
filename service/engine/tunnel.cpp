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

#include "common/secure_wipe.h"
#include "service/engine/hooks.h"
#include "service/log/log.h"

namespace veltrune {

namespace {

constexpr std::size_t poolSize = 264;

const char* const msgIdle = "ไม่ได้เชื่อมต่อ";
const char* const msgRetrying = " กำลังลองใหม่";
const char* const msgLost = "การเชื่อมต่อขาด กำลังเชื่อมต่อใหม่";

// The wait before the next attempt, by the count of consecutive failures so far (1 on).
Duration retryWait(int count) {
  using namespace std::chrono;
  if (count <= 2) return seconds(1);
  if (count <= 5) return seconds(3);
  return seconds(10);
}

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
  // A run that Stop gave up waiting for is seen through here; every run closes its device
  // before it ends.
  if (t.joinable()) t.join();
  bool hasDevice;
  {
    std::lock_guard lock(rmu);
    hasDevice = dev != nullptr;
  }
  if (hasDevice) closeDevice();  // only when the data plane was driven without a run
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

Result Tunnel::Start(const std::string& serverName, const std::string& userName,
                     const std::string& password) {
  if (serverName.empty() || userName.empty() || password.empty()) {
    return fail("กรุณากรอกข้อมูลให้ครบ");
  }
  return begin(serverName, userName, password, "");
}

Result Tunnel::Resume(const std::string& serverName, const std::string& userName,
                      const std::string& sessionToken) {
  if (serverName.empty() || userName.empty() || sessionToken.empty()) {
    return fail("bad resume data");
  }
  return begin(serverName, userName, "", sessionToken);
}

Result Tunnel::begin(const std::string& server_, const std::string& user_,
                     const std::string& password, const std::string& token_) {
  std::thread previous;
  {
    std::lock_guard lock(mu);
    if (running) return fail("กำลังเชื่อมต่ออยู่แล้ว");
    server = server_;
    user = user_;
    token = token_;
    pass.assign(password.begin(), password.end());
    // Addresses belong to the run that found them: a new run, maybe for another server,
    // must not dial them (and send its credentials there) when its own lookup fails.
    addrs.clear();
    detachedToken.clear();
    detach = false;
    stop = std::make_shared<OneShot>();
    done = std::make_shared<OneShot>();
    kick.tryTake();
    state = StateConnecting;
    st = veltrune::Status{};
    st.Server = server;
    st.User = user;
    st.Message = "กำลังเชื่อมต่อ";
    rx = 0;
    tx = 0;
    running = true;
    // The previous run has cleared running, so all that is left of it is its last log line.
    previous = std::move(runThread);
    runThread = std::thread([this, s = stop, d = done] { run(s, d); });
  }
  if (previous.joinable()) previous.join();
  return {};
}

void Tunnel::Stop(Duration timeout) {
  std::shared_ptr<OneShot> finished;
  {
    std::lock_guard lock(mu);
    if (!running) return;
    stop->set();
    // When connected, serving sends the goodbye; otherwise abort whatever is in progress.
    if (state != StateConnected && live) live->close();
    finished = done;
  }
  waitFor(clock_, *finished, clock_.now() + timeout);
}

DetachResult Tunnel::Detach() {
  std::shared_ptr<OneShot> finished;
  {
    std::lock_guard lock(mu);
    if (!running || state == StateIdle || state == StateError) return {};
    detach = true;
    stop->set();
    if (live) live->close();
    finished = done;
  }
  waitFor(clock_, *finished, clock_.now() + std::chrono::seconds(10));
  std::lock_guard lock(mu);
  DetachResult out;
  out.server = st.Server;
  out.user = st.User;
  out.token = std::move(detachedToken);
  detachedToken.clear();
  out.ok = !out.token.empty();
  return out;
}

void Tunnel::DropConnection() {
  std::lock_guard lock(mu);
  if (live) live->close();
}

void Tunnel::Nudge() {
  // Both under mu: once the run sees the nudge it may dial again at once, and the close must
  // not reach the connection it registers then (that one would fail, and the run would wait
  // to retry instead of reconnecting now).
  std::lock_guard lock(mu);
  kick.trySend();
  if (live) live->close();
}

// Waits d, cut short by a nudge (which is used up) or by stop.
static void waitRetry(Clock& clock, OneSlot& kick, OneShot& stop, Duration d) {
  if (waitAny(clock, {&kick, &stop}, clock.now() + d) == 0) kick.tryTake();
}

void Tunnel::run(std::shared_ptr<OneShot> stopSig, std::shared_ptr<OneShot> doneSig) {
  OneShot& stopping = *stopSig;
  int result = StateIdle;
  std::string errorText;
  bool connectedBefore = false;
  int failures = 0;
  auto end = [&](int code, std::string text) {
    result = code;
    errorText = std::move(text);
  };

  if (auto r = doResolve(); !r) {
    end(StateError, r.error().text());
  } else {
    for (;;) {
      if (stopping.isSet()) {
        end(StateIdle, "");
        break;
      }
      Attempt a = open(stopping);
      if (a.outcome == openTokenRefused) {
        if (!pass.empty()) {
          token.clear();
          continue;
        }
        end(StateError, "เซสชันหมดอายุ กรุณาเชื่อมต่อใหม่");
        break;
      }
      if (a.outcome == openOK) {
        if (auto applied = applyConfig(a.c->cfg); !applied) {
          a.c->kill();
          setLive(nullptr);
          a.c.reset();
          a.outcome = openFatal;
          a.message = applied.error().text();
        }
      }
      if (a.outcome != openOK) {
        if (stopping.isSet()) {
          end(StateIdle, "");
          break;
        }
        if (a.outcome == openFatal || (!connectedBefore && failures >= 2)) {
          end(StateError, a.message);
          break;
        }
        setStatus(connectedBefore ? StateReconnecting : StateConnecting, a.message + msgRetrying);
        ++failures;
        waitRetry(clock_, kick, stopping, retryWait(failures));
        (void)doResolve();  // a failure keeps the addresses that worked before in this run
        continue;
      }

      conn& c = *a.c;
      token = c.cfg.session;
      {
        std::lock_guard lock(mu);
        st.IP = c.cfg.ip;
        if (!c.cfg.user.empty()) st.User = c.cfg.user;
        if (st.Since == 0) st.Since = clock_.wallSeconds();
        state = StateConnected;
        st.Message = "เชื่อมต่อแล้ว";
      }
      Logf("connected ip={}", c.cfg.ip);
      bool byStop = serve(c, stopping);
      if (byStop || stopping.isSet()) {
        end(StateIdle, "");
        break;
      }
      if (c.bye) {
        Logf("BYE reason={}", c.bye->reason);
        if (!c.bye->reconnect) {
          token.clear();
          end(StateError,
              c.bye->message.empty() ? std::string("เซิร์ฟเวอร์ตัดการเชื่อมต่อ") : c.bye->message);
          break;
        }
      }
      setStatus(StateReconnecting, msgLost);
      waitRetry(clock_, kick, stopping, std::chrono::milliseconds(500));
      connectedBefore = true;
      failures = 0;
    }
  }

  // Finishing.
  closeDevice();
  {
    std::lock_guard lock(mu);
    if (detach && result != StateError) detachedToken = std::move(token);
    token.clear();
    secureWipe(pass);  // the wiped storage stays until the next run replaces it
    addrs.clear();
    st.IP.clear();
    st.Since = 0;
    st.Mode.clear();
    state = result;
    st.Message = result == StateError ? errorText : std::string(msgIdle);
    live.reset();
    running = false;
  }
  Logf("tunnel stopped: {}", result == StateError ? errorText : std::string("by user"));
  doneSig->set();
}

bool Tunnel::Active() {
  std::lock_guard lock(mu);
  return running;
}

}  // namespace veltrune
