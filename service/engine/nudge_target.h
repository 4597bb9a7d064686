// How the network watch reaches a tunnel that may go before the watch does: the watch keeps
// calling back until the process ends, so it nudges through this target, which the tunnel's
// owner empties before the tunnel goes.
//
//   auto target = std::make_shared<NudgeTarget>(tunnel);
//   sys.watchNetwork([target] { target->nudge(); });
//   ...
//   target->clear();   // before the tunnel is destroyed
//
// mu guards the tunnel pointer and is held only for the non-blocking Nudge call.
#pragma once

#include <mutex>

#include "service/engine/tunnel.h"

namespace veltrune {

class NudgeTarget {
 public:
  explicit NudgeTarget(Tunnel& t) : tunnel_(&t) {}

  void nudge() {
    std::lock_guard lock(mu_);
    if (tunnel_) tunnel_->Nudge();
  }
  void clear() {
    std::lock_guard lock(mu_);
    tunnel_ = nullptr;
  }

 private:
  std::mutex mu_;
  Tunnel* tunnel_;  // mu_
};

}  // namespace veltrune
