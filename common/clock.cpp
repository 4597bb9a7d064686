#include "common/clock.h"

#include <algorithm>

namespace veltrune {

// Notifies after the lock is released, so that the sleeper does not wake up only to block on
// mu_ again. That is safe because every waker holds a lock that the owner has to take before
// the Waiter goes away: a source's subscriber lock (waitAny unsubscribes before returning) or
// the manual clock's lock (a sleeper with a deadline leaves sleep() through it).
void Waiter::wake() {
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    woken_ = true;
  }
  cv_.notify_one();
}

void Waiter::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return woken_; });
  woken_ = false;
}

bool Waiter::waitUntil(TimePoint deadline) {
  std::unique_lock lock(mu_);
  bool woken = cv_.wait_until(lock, deadline, [this] { return woken_; });
  woken_ = false;
  return woken;
}

TimePoint RealClock::now() { return std::chrono::steady_clock::now(); }

int64_t RealClock::wallMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(Waiter& w, std::optional<TimePoint> deadline) {
  if (deadline) {
    w.waitUntil(*deadline);
  } else {
    w.wait();
  }
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(int64_t wallStartMillis) : wall_(wallStartMillis) {}

TimePoint ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

int64_t ManualClock::wallMillis() {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::sleep(Waiter& w, std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    if (deadline) {
      if (*deadline <= now_) return;
      sleepers_.push_back({&w, *deadline});
    }
  }
  changed_.notify_all();
  w.wait();
  if (deadline) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sleepers_.begin(), sleepers_.end(),
                           [&](const Sleeper& s) { return s.w == &w; });
    if (it != sleepers_.end()) sleepers_.erase(it);
  }
  changed_.notify_all();
}

void ManualClock::advance(Duration d) {
  // Wakes under mu_: a sleeper woken by something else at the same moment must take mu_ to
  // leave sleep(), so its Waiter outlives this call.
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if (it->deadline <= now_) {
      it->w->wake();
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManualClock::jumpWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(sleepers_.size());
}

std::optional<Duration> ManualClock::nextDeadlineIn() {
  std::lock_guard lock(mu_);
  std::optional<Duration> next;
  for (const Sleeper& s : sleepers_) {
    if (!next || s.deadline - now_ < *next) next = s.deadline - now_;
  }
  return next;
}

bool ManualClock::awaitSleepers(int n, Duration realLimit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, realLimit,
                           [&] { return static_cast<int>(sleepers_.size()) >= n; });
}

}  // namespace veltrune
