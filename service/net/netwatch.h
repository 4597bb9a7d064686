// The platform-independent half of the network watch. The platform's reader thread turns
// kernel messages into post() calls; the watcher thread waits for a post, lets a burst settle,
// recomputes the network signature ("gateway|interface|address") and calls back only when it
// really changed.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/sync.h"
#include "service/net/platform_system.h"

namespace veltrune {

// "gateway|interface|first IPv4 address"; empty parts stay empty ("||" with no route).
std::string networkSignature(const DefaultRoute& route, const std::string& firstIPv4);

class NetworkWatcher {
 public:
  // signature computes the current network signature; onChange runs on the watcher thread.
  NetworkWatcher(std::function<std::string()> signature, std::function<void()> onChange,
                 Clock& clock = realClock(),
                 Duration settle = std::chrono::milliseconds(1500));
  ~NetworkWatcher();

  // A relevant kernel message arrived: posts a signal without waiting (one pending at most).
  void post();
  // Computes the first signature and starts the watcher thread.
  void start();

 private:
  void run();

  std::function<std::string()> signature_;
  std::function<void()> onChange_;
  Clock& clock_;
  Duration settle_;
  OneSlot changed_;
  OneShot quit_;
  std::string previous_;
  std::thread thread_;
};

}  // namespace veltrune
