/*
 * Lets threads sleep until one of several sources is ready. Waiters are subscribed before the
 * first look at the sources, so a change that comes between the look and the sleep still wakes
 * them.
 */
#include "common/sync.h"

namespace veltrune {

void Waitable::subscribe(Waiter* w) {
  std::lock_guard lock(subMu_);
  subs_.push_back(w);
}

void Waitable::unsubscribe(Waiter* w) {
  std::lock_guard lock(subMu_);
  // Removes one entry per call, so a source listed twice is balanced by two unsubscribes.
  auto it = std::find(subs_.begin(), subs_.end(), w);
  if (it != subs_.end()) subs_.erase(it);
}

void Waitable::notify() {
  // The lock is held while waking, so unsubscribe cannot return, and a Waiter on a waiting
  // thread's stack cannot go away, in the middle of a wake.
  std::lock_guard lock(subMu_);
  for (Waiter* w : subs_) w->wake();
}

namespace {

// Sleeps on w, which is subscribed to every source, until one of them is ready or deadline
// passes. Returns the index of the first ready source, or -1.
template <class Sources>
int sleepUntilReady(Clock& clock, const Sources& sources, Waiter& w,
                    std::optional<TimePoint> deadline) {
  for (;;) {
    int i = 0;
    for (Waitable* s : sources) {
      if (s->ready()) return i;
      ++i;
    }
    // Checked after the sources, so a ready source wins even when the deadline has already passed.
    if (deadline && clock.now() >= *deadline) return -1;
    clock.sleep(w, deadline);
  }
}

}  // namespace

int waitAny(Clock& clock, std::initializer_list<Waitable*> sources,
            std::optional<TimePoint> deadline) {
  Waiter w;
  for (Waitable* s : sources) s->subscribe(&w);
  int found = sleepUntilReady(clock, sources, w, deadline);
  for (Waitable* s : sources) s->unsubscribe(&w);
  return found;
}

WaitSet::WaitSet(std::initializer_list<Waitable*> sources) : sources_(sources) {
  for (Waitable* s : sources_) s->subscribe(&w_);
}

// The sources must outlive the set, which still calls them here.
WaitSet::~WaitSet() {
  for (Waitable* s : sources_) s->unsubscribe(&w_);
}

int WaitSet::wait(Clock& clock, std::optional<TimePoint> deadline) {
  return sleepUntilReady(clock, sources_, w_, deadline);
}

bool OneShot::set() {
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
  }
  notify();
  return true;
}

bool OneShot::isSet() {
  std::lock_guard lock(mu_);
  return set_;
}

bool OneSlot::trySend() {
  {
    std::lock_guard lock(mu_);
    // The signal still pending has already woken the subscribers, so there is no second notify.
    if (full_) return false;
    full_ = true;
  }
  notify();
  return true;
}

bool OneSlot::tryTake() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool OneSlot::ready() {
  std::lock_guard lock(mu_);
  return full_;
}

}  // namespace veltrune
