// Where the app lives: its resource folder, the path recorded in the login agent and its
// own version. On a Mac these come from the application bundle; on Linux from the program's
// folder.
#pragma once

#include <QString>
#include <optional>

namespace veltrune::tray {

// The folder holding "fonts", or nothing when the app has none.
std::optional<QString> resourceDirectory();

// What the system starts at login: the application bundle on a Mac, the program on Linux.
QString bundlePath();

// The short version string of the app, or "0.0.0" when there is none.
QString bundleVersion();

}  // namespace veltrune::tray
