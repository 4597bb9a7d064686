#import <AppKit/AppKit.h>

#include <QWidget>

#include "tray/platform/app_platform.h"

namespace veltrune::tray {

void setActivationPolicy(ActivationPolicy policy) {
  [NSApp setActivationPolicy:policy == ActivationPolicy::accessory
                                 ? NSApplicationActivationPolicyAccessory
                                 : NSApplicationActivationPolicyRegular];
}

void useLightAppearance(QWidget* window) {
  auto* view = reinterpret_cast<NSView*>(window->winId());
  [[view window] setAppearance:[NSAppearance appearanceNamed:NSAppearanceNameAqua]];
}

}  // namespace veltrune::tray
