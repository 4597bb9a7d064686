// Runs a clean-up when the scope ends, on every way out, unless dismissed first: for the
// releases that are not a descriptor (UniqueFd) or a secret (WipeOnExit).
//
//   ares_channel channel = ...;
//   ScopeExit destroyChannel([&] { ares_destroy(channel); });
//
//   setLive(tcp);
//   ScopeExit unregister([&] { setLive(nullptr); });
//   ...
//   unregister.dismiss();  // succeeded: keep it registered
#pragma once

#include <type_traits>
#include <utility>

namespace veltrune {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) f_();
  }

  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace veltrune
