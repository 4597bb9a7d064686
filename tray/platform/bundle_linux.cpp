#include <QCoreApplication>
#include <QDir>

#include "common/buildinfo.h"
#include "tray/platform/bundle.h"

namespace veltrune::tray {

// Beside the program in a build tree, under share/ when installed.
std::optional<QString> resourceDirectory() {
  QString bin = QCoreApplication::applicationDirPath();
  for (const QString& dir : {bin + "/resources", bin + "/../share/veltrune"}) {
    if (QDir(dir).exists()) return QDir(dir).canonicalPath();
  }
  return std::nullopt;
}

QString bundlePath() { return QCoreApplication::applicationFilePath(); }

// There is no bundle information on Linux; the program carries its version.
QString bundleVersion() {
  QString v = QString::fromUtf8(build::version);
  return v.isEmpty() ? QStringLiteral("0.0.0") : v;
}

}  // namespace veltrune::tray
