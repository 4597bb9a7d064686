// Running copies are found by bundle identifier; the show request is a distributed
// notification named bundleID + ".show".
#import <AppKit/AppKit.h>

#include "tray/platform/single_instance.h"

namespace veltrune::tray {
namespace {

class WorkspaceInstance final : public SingleInstance {
 public:
  explicit WorkspaceInstance(const QString& bundleID)
      : bundleID_(bundleID), name_(bundleID + ".show") {}
  ~WorkspaceInstance() override {
    if (observer_) [[NSDistributedNotificationCenter defaultCenter] removeObserver:observer_];
  }

  bool claim() override {
    NSRunningApplication* me = [NSRunningApplication currentApplication];
    for (NSRunningApplication* app in [NSRunningApplication
             runningApplicationsWithBundleIdentifier:bundleID_.toNSString()]) {
      if (![app isEqual:me]) return false;
    }
    return true;
  }

  void postShow() override {
    [[NSDistributedNotificationCenter defaultCenter] postNotificationName:name_.toNSString()
                                                                   object:nil
                                                                 userInfo:nil
                                                       deliverImmediately:YES];
  }

  void observeShow(std::function<void()> onShow) override {
    observer_ = [[NSDistributedNotificationCenter defaultCenter]
        addObserverForName:name_.toNSString()
                    object:nil
                     queue:[NSOperationQueue mainQueue]
                usingBlock:^(NSNotification*) {
                  onShow();
                }];
  }

 private:
  QString bundleID_;
  QString name_;
  id observer_ = nil;
};

}  // namespace

std::unique_ptr<SingleInstance> newSingleInstance(const QString& bundleID) {
  return std::make_unique<WorkspaceInstance>(bundleID);
}

}  // namespace veltrune::tray
