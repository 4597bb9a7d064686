// Waiting in real time for something another thread or process brings about: polls a condition
// until it holds or a limit passes. Logic on a clock of ours takes a ManualClock instead; this is
// for what really runs (threads, child processes, the kernel).
//
//   ASSERT_TRUE(eventually([&] { return !tunnel.Active(); }));
//   EXPECT_TRUE(eventually([&] { return log().contains("stopped"); }, 20s, 50ms));
#pragma once

#include <chrono>
#include <thread>

namespace veltrune::testing {

// Polls pred every step until it holds or limit passes; returns its last value, so a condition
// that comes true at the very end still counts.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace veltrune::testing
