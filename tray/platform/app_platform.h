// App-wide look and presence that differ by platform.
#pragma once

class QWidget;

namespace veltrune::tray {

enum class ActivationPolicy {
  regular,    // an ordinary app with a Dock icon
  accessory,  // a menu-bar app: no Dock icon, no menu bar of its own
};

void setActivationPolicy(ActivationPolicy policy);

// Draws the window's platform controls in the light appearance, whatever the system's.
void useLightAppearance(QWidget* window);

}  // namespace veltrune::tray
