// The console's main loop: waits for the first of a tick (every second), the --for timer and
// a signal; acts on the timer and the signals; logs every new status line; ends when the tunnel
// is no longer active, with the byte counters.
//
//   int status = runConsoleLoop(tunnel, signals, opts.forDuration, realClock());
//
// Threads: only the caller's. The tunnel's own threads run beside it behind ConsoleTunnel;
// signals arrive through the bounded queue, filled by another thread.
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/sync.h"
#include "service/engine/tunnel.h"

namespace veltrune {

// The tunnel operations the console uses (Tunnel's public ones).
class ConsoleTunnel {
 public:
  virtual ~ConsoleTunnel() = default;
  virtual void Stop(Duration timeout) = 0;
  virtual void DropConnection() = 0;
  virtual void Nudge() = 0;
  virtual veltrune::Status Status() = 0;
  // False once the run is over; a Status read after that is the run's final one.
  virtual bool Active() = 0;
};

// How long the console lets a stop (the goodbye to the server) take.
inline constexpr Duration consoleStopTimeout = std::chrono::seconds(8);

// "<state> ip=<ip> mode=<mode> <message>".
std::string statusLine(const veltrune::Status& s);

// Remembers the last status line, so that repeated reads log a line only when it changed.
class StatusLines {
 public:
  // The line of s, or nothing when it equals the previous one.
  std::optional<std::string> next(const veltrune::Status& s);

 private:
  std::string last_;
};

// SIGINT, SIGTERM, SIGHUP: stop with a goodbye; SIGUSR1: drop the connection without one
// (the tunnel reconnects with its session); SIGUSR2: reconnect now. Others are ignored.
void actOnSignal(int sig, ConsoleTunnel& tunnel);

// Runs until the tunnel is no longer active; forLimit > 0 stops it after that long. Returns the
// exit status: 1 when the last state read is "error", else 0.
int runConsoleLoop(ConsoleTunnel& tunnel, BoundedQueue<int>& signals, Duration forLimit,
                   Clock& clock);

}  // namespace veltrune
