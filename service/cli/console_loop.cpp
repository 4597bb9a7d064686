#include "service/cli/console_loop.h"

#include <csignal>

#include "service/log/log.h"

namespace veltrune {

std::string statusLine(const veltrune::Status& s) {
  return fmt::format("{} ip={} mode={} {}", s.State, s.IP, s.Mode, s.Message);
}

std::optional<std::string> StatusLines::next(const veltrune::Status& s) {
  std::string line = statusLine(s);
  if (line == last_) return std::nullopt;
  last_ = line;
  return line;
}

void actOnSignal(int sig, ConsoleTunnel& tunnel) {
  switch (sig) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
      tunnel.Stop(consoleStopTimeout);
      break;
    case SIGUSR1:
      Logf("SIGUSR1: dropping the connection without BYE");
      tunnel.DropConnection();
      break;
    case SIGUSR2:
      tunnel.Nudge();
      break;
    default:
      break;
  }
}

int runConsoleLoop(ConsoleTunnel& tunnel, BoundedQueue<int>& signals, Duration forLimit,
                   Clock& clock) {
  constexpr Duration tick = std::chrono::seconds(1);
  const TimePoint start = clock.now();
  TimePoint nextTick = start + tick;
  bool forPending = forLimit > Duration::zero();
  const TimePoint forDeadline = forPending ? start + forLimit : TimePoint::max();

  StatusLines lines;
  veltrune::Status st;
  bool active = true;
  do {
    TimePoint wakeAt = forPending ? std::min(nextTick, forDeadline) : nextTick;
    if (waitAny(clock, {&signals}, wakeAt) == 0) {
      if (auto sig = signals.tryPop()) actOnSignal(*sig, tunnel);
    } else if (forPending && clock.now() >= forDeadline) {
      forPending = false;  // one shot
      Logf("--for elapsed: disconnecting");
      tunnel.Stop(consoleStopTimeout);
    } else {
      // A tick. Ticks missed while a stop was waiting are dropped, not made up for.
      TimePoint now = clock.now();
      while (nextTick <= now) nextTick += tick;
    }
    // One snapshot decides: whether the run was still active, then its status. A run that
    // was over already shows its final status here; one that ends after this read is seen
    // at the next tick. (Reading the status first could end the loop on a status from
    // before the end.)
    active = tunnel.Active();
    st = tunnel.Status();
    if (auto line = lines.next(st)) Logf("status: {}", *line);
  } while (active);

  Logf("rx={} tx={} bytes", st.Rx, st.Tx);
  return st.State == "error" ? 1 : 0;
}

}  // namespace veltrune
