// Reaches into a Tunnel for the tests: the configuration steps on their own, the packet queues
// and the password buffer.
#pragma once

#include <algorithm>
#include <cstddef>

#include "service/engine/tunnel.h"

namespace veltrune {

class TunnelTestPeer {
 public:
  explicit TunnelTestPeer(Tunnel& t) : t_(t) {}

  Result applyConfig(const vtp::Config& cfg) { return t_.applyConfig(cfg); }
  void applyRoutes(const std::vector<std::string>& routes) { t_.applyRoutes(routes); }
  void closeDevice() { t_.closeDevice(); }

  std::size_t queued() { return t_.q.size(); }
  std::size_t idle() { return t_.free.size(); }

  // The password storage as the run left it: its first n bytes (the storage outlives the run).
  bool passwordWiped(std::size_t n) {
    const uint8_t* p = t_.pass.data();
    return p != nullptr && t_.pass.capacity() >= n &&
           std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
  }
  bool passwordEmpty() { return t_.pass.empty(); }

 private:
  Tunnel& t_;
};

}  // namespace veltrune
