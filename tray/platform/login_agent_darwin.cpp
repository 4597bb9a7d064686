// A launchd agent in the user's LaunchAgents folder.
#include <QDir>

#include "common/buildinfo.h"
#include "tray/platform/login_agent.h"
#include "tray/store/login_agent_files.h"

namespace veltrune::tray {

QString agentPath() {
  return launchAgentPath(QDir::homePath(), QString::fromUtf8(build::bundleID));
}

QByteArray agentContent(const QString& bundlePath) {
  return launchAgentPlist(QString::fromUtf8(build::bundleID), bundlePath);
}

}  // namespace veltrune::tray
