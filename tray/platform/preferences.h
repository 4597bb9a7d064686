// The app's preferences in the user's own settings of the app, named by its bundle identifier:
// on a Mac its defaults domain, on Linux a settings file of that name.
#pragma once

#include <QString>
#include <optional>

namespace veltrune::tray {

// The string stored under key, or nothing when there is none or it is not a string.
std::optional<QString> readPreference(const QString& key);
// Stores value under key; silent on failure.
void writePreference(const QString& key, const QString& value);

}  // namespace veltrune::tray
