// Time as the service sees it: a monotonic clock for waits and a wall clock for calendar time,
// behind one interface so that tests can drive time by hand instead of sleeping.
//
//   RealClock clock;                       // production
//   ManualClock clock;                     // tests: nothing moves until advance()
//   clock.advance(std::chrono::seconds(3));   // wakes every wait whose deadline has passed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrune {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A wake-up target for one waiting thread. Sources (queues, signals, a manual clock) call
// wake(); the owner sleeps in wait() or waitUntil(). A wake that comes before the sleep is
// kept, so no wake-up is lost between checking and sleeping.
class Waiter {
 public:
  // The caller must hold a lock that the owner takes before the Waiter goes away (a source's
  // subscriber lock, the manual clock's lock): wake() still signals once it has set the flag.
  void wake();
  // Sleeps until woken; clears the wake.
  void wait();
  // Sleeps until woken or the real monotonic deadline; returns true when woken. Clears the wake.
  bool waitUntil(TimePoint deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() = 0;
  // Calendar time in milliseconds since the Unix epoch; jumps when the machine sleeps.
  virtual int64_t wallMillis() = 0;
  // Sleeps until w is woken or deadline (on this clock) passes, whichever is first.
  virtual void sleep(Waiter& w, std::optional<TimePoint> deadline) = 0;

  int64_t wallSeconds() { return wallMillis() / 1000; }
};

class RealClock final : public Clock {
 public:
  TimePoint now() override;
  int64_t wallMillis() override;
  void sleep(Waiter& w, std::optional<TimePoint> deadline) override;
};

// The process's real clock.
Clock& realClock();

// A clock that stands still until a test moves it. Monotonic and wall time move together with
// advance(); jumpWall() moves only the wall clock (as after a machine sleep).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wallStartMillis = 1'700'000'000'000);

  TimePoint now() override;
  int64_t wallMillis() override;
  void sleep(Waiter& w, std::optional<TimePoint> deadline) override;

  void advance(Duration d);
  void jumpWall(Duration d);
  // Number of threads sleeping on this clock with a deadline; lets a test wait until the code
  // under test has reached its next timed wait before advancing.
  int sleepers();
  // Blocks (in real time, up to realLimit) until at least n threads sleep with a deadline.
  bool awaitSleepers(int n, Duration realLimit = std::chrono::seconds(10));
  // How far ahead of now the earliest sleeper's deadline lies (what the code under test chose
  // to wait); nullopt when nobody sleeps with a deadline.
  std::optional<Duration> nextDeadlineIn();

 private:
  struct Sleeper {
    Waiter* w;
    TimePoint deadline;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_{};
  int64_t wall_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace veltrune
