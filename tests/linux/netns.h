// Runs test code inside a network namespace of its own: a fresh, empty one made for the
// calling thread alone, so nothing the code does reaches the machine's real interfaces, routes
// or addresses, and everything vanishes when the thread ends, also when the test fails.
// Programs started from that thread (ip, ping) run in the same namespace.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace veltrune::testing {

// Runs fn in a new network namespace on a thread of its own and waits for it. Returns why that
// was impossible (no privilege, no namespace support), or nullopt once fn has run.
inline std::optional<std::string> inFreshNetns(const std::function<void()>& fn) {
  std::optional<std::string> whyNot;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      whyNot = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return whyNot;
}

}  // namespace veltrune::testing
