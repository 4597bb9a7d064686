// The files through which the system starts the app at login: a launchd agent property list
// on a Mac, an XDG autostart entry on Linux. Both are built here, on every platform, so that
// either can be checked anywhere; the platform layer picks one.
#pragma once

#include <QByteArray>
#include <QString>

namespace veltrune::tray {

// home + "/Library/LaunchAgents/" + bundleID + ".plist"
QString launchAgentPath(const QString& home, const QString& bundleID);
// The XML property list: Label, ProgramArguments (open -g -a bundlePath --args --tray),
// RunAtLoad true, ProcessType Interactive.
QByteArray launchAgentPlist(const QString& bundleID, const QString& bundlePath);

// configHome + "/autostart/" + bundleID + ".desktop"
QString autostartPath(const QString& configHome, const QString& bundleID);
// A desktop entry that runs program with --tray.
QByteArray autostartEntry(const QString& program);

// program as one argument of a desktop entry's Exec key: quoted, escaped for the quotes and
// then for the string value.
QString execArgument(const QString& program);

}  // namespace veltrune::tray
