#import <AppKit/AppKit.h>

#include <QWidget>

#include "tray/platform/app_platform.h"

// Receives the reopen request (a click on the Dock icon) and hands it to the controller.
@interface VeltruneReopenHandler : NSObject
@property(nonatomic) void (*handler)(void*);
@property(nonatomic) void* context;
- (void)handleReopen:(NSAppleEventDescriptor*)event withReply:(NSAppleEventDescriptor*)reply;
@end

@implementation VeltruneReopenHandler
- (void)handleReopen:(NSAppleEventDescriptor*)event withReply:(NSAppleEventDescriptor*)reply {
  if (self.handler) self.handler(self.context);
}
@end

namespace veltrune::tray {

QString systemName() { return QStringLiteral("macOS"); }

void setActivationPolicy(ActivationPolicy policy, QWidget*) {
  [NSApp setActivationPolicy:policy == ActivationPolicy::accessory
                                 ? NSApplicationActivationPolicyAccessory
                                 : NSApplicationActivationPolicyRegular];
}

ActivationPolicy activationPolicy(QWidget*) {
  return [NSApp activationPolicy] == NSApplicationActivationPolicyAccessory
             ? ActivationPolicy::accessory
             : ActivationPolicy::regular;
}

void useLightAppearance(QWidget* window) {
  auto* view = reinterpret_cast<NSView*>(window->winId());
  [[view window] setAppearance:[NSAppearance appearanceNamed:NSAppearanceNameAqua]];
}

// The window server composites every window: the view's own rounded card is enough.
void roundWindowCorners(QWidget*, double) {}

bool hasApplicationMenu() { return true; }

void onReopenRequest(void (*handler)(void*), void* context) {
  static VeltruneReopenHandler* target = [[VeltruneReopenHandler alloc] init];
  target.handler = handler;
  target.context = context;
  [[NSAppleEventManager sharedAppleEventManager] setEventHandler:target
                                                     andSelector:@selector(handleReopen:withReply:)
                                                   forEventClass:kCoreEventClass
                                                      andEventID:kAEReopenApplication];
}

int runUninstallScript() {
  NSTask* task = [[NSTask alloc] init];
  task.executableURL = [NSURL fileURLWithPath:@"/usr/bin/osascript"];
  task.arguments = @[
    @"-e", @"do shell script \"/bin/sh '/Library/Application Support/Veltrune/uninstall.sh'\" "
           @"with administrator privileges"
  ];
  NSError* error = nil;
  if (![task launchAndReturnError:&error]) return -1;
  [task waitUntilExit];
  return task.terminationStatus;
}

}  // namespace veltrune::tray
