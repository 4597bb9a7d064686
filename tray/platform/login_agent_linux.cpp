// An XDG autostart entry in the user's configuration folder.
#include <QDir>

#include "common/buildinfo.h"
#include "tray/platform/login_agent.h"
#include "tray/store/login_agent_files.h"

namespace veltrune::tray {

QString agentPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
  return autostartPath(config, QString::fromUtf8(build::bundleID));
}

QByteArray agentContent(const QString& bundlePath) { return autostartEntry(bundlePath); }

}  // namespace veltrune::tray
