// Start at login, the platform's way: where the file lives and what it holds.
#pragma once

#include <QByteArray>
#include <QString>

namespace veltrune::tray {

// The file whose existence means the app starts at login.
QString agentPath();
// What that file holds for the app at bundlePath.
QByteArray agentContent(const QString& bundlePath);

}  // namespace veltrune::tray
