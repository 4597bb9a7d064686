/*
 * Checks a bounded queue, two kinds of signal and the waits that watch several of them at once,
 * first step by step and then under contending threads. waitAny gives the index of the ready
 * source in its list, or -1 once the deadline passes. The clock is passed in, so a deadline can be
 * tested by moving a manual clock by hand.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veltrune {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_TRUE(q.tryPush(3));
  // A refused push leaves the queue as it was: 4 never shows up in the pops below.
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(5));  // wraps around
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.tryPop(), 5);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(OneSlot, AbsorbsFurtherSendsUntilTaken) {
  OneSlot s;
  EXPECT_TRUE(s.trySend());
  EXPECT_FALSE(s.trySend());
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
}

TEST(OneShot, SetsOnce) {
  OneShot s;
  EXPECT_FALSE(s.isSet());
  EXPECT_TRUE(s.set());
  EXPECT_FALSE(s.set());
  EXPECT_TRUE(s.isSet());
}

TEST(WaitAny, ReturnsTheFirstReadySourceInListOrder) {
  ManualClock clock;
  BoundedQueue<int> q(1);
  OneShot a, b;
  b.set();
  a.set();
  // The queue is empty, so a at index 1 wins; b was set earlier, but the order of setting does not
  // count.
  EXPECT_EQ(waitAny(clock, {&q, &a, &b}), 1);
}

TEST(WaitAny, WakesWhenAnotherThreadMakesASourceReady) {
  ManualClock clock;
  BoundedQueue<int> q(4);
  OneShot dead;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.tryPush(7);
  });
  EXPECT_EQ(waitAny(clock, {&dead, &q}), 1);
  producer.join();
}

TEST(WaitAny, DeadlineFollowsTheInjectedClock) {
  ManualClock clock;
  OneShot never;
  int got = 99;
  std::thread waiter([&] { got = waitAny(clock, {&never}, clock.now() + 5s); });
  // The waiter must have fixed its deadline before the clock moves. Were the clock advanced by 4s
  // first, the deadline would fall at 9s, and the later 1s would not end the wait.
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(4s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, 99);  // still waiting: only 4 of 5 seconds have passed
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(got, -1);
}

TEST(WaitAny, RealClockDeadlinePasses) {
  OneShot never;
  // Taken before the deadline is worked out, so less than 30ms here can only mean that the wait
  // ended early.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitAny(realClock(), {&never}, realClock().now() + 30ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int perProducer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= perProducer;) {
        // A push refused by a full queue is tried again with the same number, so each producer
        // adds every number from 1 to 20000 once.
        if (q.tryPush(i)) ++i;
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < 2 * perProducer) {
        if (auto v = q.tryPop()) {
          sum += *v;
          ++taken;
        } else {
          OneShot none;
          // The other consumer may take the last element while this one waits, and no push follows
          // to wake it. The short deadline sends it back to check the count.
          waitAny(realClock(), {&q, &none}, realClock().now() + 1ms);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 2L * perProducer * (perProducer + 1) / 2);
}

TEST(WaitSet, ConsumersWokenOnlyByAQueuesFirstElementLoseNothing) {
  // Producers push in bursts, so most pushes find the queue non-empty and wake nobody; each
  // consumer stays subscribed across its waits. A lost wake-up shows as a wait that runs out.
  BoundedQueue<int> q(8);
  constexpr int perProducer = 20000;
  constexpr int total = 2 * perProducer;
  OneShot finished;
  std::atomic<int> taken{0};
  std::atomic<int> stalls{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < perProducer;) {
        if (q.tryPush(i)) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      WaitSet ready({&q, &finished});
      while (!finished.isSet()) {
        if (q.tryPop()) {
          // The increments give distinct results, so exactly one consumer sees the total; setting
          // finished then wakes the other, which waits on it too.
          if (++taken == total) finished.set();
          // Pops until the queue is empty before waiting, since a push onto a non-empty queue may
          // wake nobody.
          continue;
        }
        if (ready.wait(realClock(), realClock().now() + 5s) < 0) ++stalls;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), total);
  EXPECT_EQ(stalls.load(), 0);
}

}  // namespace
}  // namespace veltrune
