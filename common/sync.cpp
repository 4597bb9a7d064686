#include "common/sync.h"

namespace veltrune {

void Waitable::subscribe(Waiter* w) {
  std::lock_guard lock(subMu_);
  subs_.push_back(w);
}

void Waitable::unsubscribe(Waiter* w) {
  std::lock_guard lock(subMu_);
  auto it = std::find(subs_.begin(), subs_.end(), w);
  if (it != subs_.end()) subs_.erase(it);
}

void Waitable::notify() {
  std::lock_guard lock(subMu_);
  for (Waiter* w : subs_) w->wake();
}

int waitAny(Clock& clock, std::initializer_list<Waitable*> sources,
            std::optional<TimePoint> deadline) {
  Waiter w;
  for (Waitable* s : sources) s->subscribe(&w);
  int found = -1;
  for (;;) {
    int i = 0;
    for (Waitable* s : sources) {
      if (s->ready()) {
        found = i;
        break;
      }
      ++i;
    }
    if (found >= 0) break;
    if (deadline && clock.now() >= *deadline) break;
    clock.sleep(w, deadline);
  }
  for (Waitable* s : sources) s->unsubscribe(&w);
  return found;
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
