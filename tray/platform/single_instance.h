// One running copy of the app per user login. A later copy finds the running one, asks it to
// show its window and exits.
//
//   auto instance = newSingleInstance(bundleID);
//   if (!instance->claim()) { instance->postShow(); return 0; }
//   instance->observeShow([&] { controller.openWindow(); });
#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace veltrune::tray {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True when no other copy of the app with this bundle identifier runs for this user; this
  // process is then the one copy from now on. False when another copy runs.
  virtual bool claim() = 0;
  // Asks the running copy to show its window; returns when the request is delivered or
  // cannot be.
  virtual void postShow() = 0;
  // Calls onShow on the main thread for every show request of a later copy.
  virtual void observeShow(std::function<void()> onShow) = 0;
};

std::unique_ptr<SingleInstance> newSingleInstance(const QString& bundleID);

}  // namespace veltrune::tray
