// App-wide look and presence that differ by platform.
#pragma once

#include <QString>

class QWidget;

namespace veltrune::tray {

enum class ActivationPolicy {
  regular,    // an ordinary app: a Dock icon, or on Linux a taskbar entry for the window
  accessory,  // a menu-bar app: no Dock icon and no menu bar of its own, or no taskbar entry
};

// The system's name as the app's texts say it: "macOS" or "Linux".
QString systemName();

// Sets how the app presents itself. On a Mac the policy belongs to the app and window is not
// used; on Linux it belongs to window (nothing happens without one), which stays shown if it
// was.
void setActivationPolicy(ActivationPolicy policy, QWidget* window);
ActivationPolicy activationPolicy(QWidget* window);

// Draws the window's platform controls in the light appearance, whatever the system's.
void useLightAppearance(QWidget* window);

// Gives window its rounded corners where the window system cannot show a translucent window
// (no compositor): a mask of the rounded shape. Elsewhere nothing.
void roundWindowCorners(QWidget* window, double radius);

// Whether the system gives the app an application menu of its own (a Mac: untitled, named by
// the system after the app), into which Qt moves the items whose menu role says so.
bool hasApplicationMenu();

// Calls showMain when the user asks for the app's window from the system (a click on its Dock
// icon). Only a Mac has such a request.
void onReopenRequest(void (*handler)(void* context), void* context);

// Runs the app's uninstall script with administrator rights, the system asking for the
// administrator password, and waits for it; returns its exit status, or -1 when it could not
// be started.
int runUninstallScript();

}  // namespace veltrune::tray
