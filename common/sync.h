// The hand-over primitives of the service: a bounded queue, a one-shot signal, a one-slot
// signal, and waitAny, which waits for the first of several of them (or a deadline).
//
// Every primitive is a Waitable: a waiting thread subscribes a Waiter to each source it cares
// about, checks them, and sleeps; any change that may make a source ready wakes its subscribers.
// Readiness is re-checked after waking, so a consumer that loses a race simply waits again.
//
//   for (;;) {
//     if (auto p = q.tryPop()) { ... continue; }
//     if (dead.isSet()) break;
//     waitAny(clock, {&q, &dead});
//   }
//
// Locks: a source's own mutex guards its state and its subscriber list; it is held only for
// the few instructions of a push, pop or set, and never while another source's lock is held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"

namespace veltrune {

class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a consumer could take something (or the signal is set) now.
  virtual bool ready() = 0;

  void subscribe(Waiter* w);
  void unsubscribe(Waiter* w);

 protected:
  // Wakes every subscriber. Call after the state change, outside the state lock.
  void notify();

 private:
  std::mutex subMu_;
  std::vector<Waiter*> subs_;
};

// Blocks until one of sources is ready or deadline passes. Returns the index of the first ready
// source in the list, or -1 when the deadline passed first.
int waitAny(Clock& clock, std::initializer_list<Waitable*> sources,
            std::optional<TimePoint> deadline = std::nullopt);

// A waiter that stays subscribed to the same sources for its whole life, for a loop that waits
// on them again and again (the tunnel's writer). A thread woken through it takes no subscriber
// lock on its way out of the wait, so it never blocks on the lock that the waking thread still
// holds; a wake-up that comes while the loop is busy is kept and costs the next wait one more
// look at the sources.
class WaitSet {
 public:
  explicit WaitSet(std::initializer_list<Waitable*> sources);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // As waitAny, over the sources given at construction.
  int wait(Clock& clock, std::optional<TimePoint> deadline = std::nullopt);

 private:
  std::vector<Waitable*> sources_;
  Waiter w_;
};

// Blocks until sources[0] is ready or deadline passes; returns whether it is ready.
inline bool waitFor(Clock& clock, Waitable& source,
                    std::optional<TimePoint> deadline = std::nullopt) {
  return waitAny(clock, {&source}, deadline) == 0;
}

// A signal that is set once and stays set.
class OneShot final : public Waitable {
 public:
  // Sets the signal; returns false when it was set already.
  bool set();
  bool isSet();
  bool ready() override { return isSet(); }

 private:
  std::mutex mu_;
  bool set_ = false;
};

// A signal with room for one: sends beyond the first pending one are absorbed.
class OneSlot final : public Waitable {
 public:
  // Puts a signal in the slot if it is empty; never waits. Returns whether it was put.
  bool trySend();
  // Takes the pending signal if there is one; never waits.
  bool tryTake();
  bool ready() override;

 private:
  std::mutex mu_;
  bool full_ = false;
};

// A first-in first-out queue with a fixed capacity, safe for several producers and consumers.
// Storage is allocated once, at construction; pushing and popping never allocate.
template <class T>
class BoundedQueue final : public Waitable {
 public:
  explicit BoundedQueue(std::size_t capacity) : buf_(capacity) {}

  std::size_t capacity() const { return buf_.size(); }

  // Appends v unless the queue is full; never waits. Returns whether it was appended.
  bool tryPush(T v) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (count_ == buf_.size()) return false;
      buf_[(head_ + count_) % buf_.size()] = std::move(v);
      wasEmpty = count_++ == 0;
    }
    // Only the first element wakes anyone: every waiter looks at the queue after subscribing
    // and after each wake-up, so whoever the first one woke finds the later ones too.
    if (wasEmpty) notify();
    return true;
  }

  // Takes the oldest element if there is one; never waits.
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(std::move(buf_[head_]));
    buf_[head_] = T{};
    head_ = (head_ + 1) % buf_.size();
    --count_;
    return v;
  }

  // Takes the oldest element, waiting for one.
  T pop(Clock& clock = realClock()) {
    for (;;) {
      if (auto v = tryPop()) return std::move(*v);
      waitFor(clock, *this);
    }
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return count_;
  }

  bool ready() override { return size() > 0; }

 private:
  std::mutex mu_;
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace veltrune
