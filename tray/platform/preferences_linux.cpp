/*
 * Keeps string settings in one QSettings object, opened on first use under the bundle identifier
 * and shared by reads and writes.
 */
#include <QSettings>

#include "common/buildinfo.h"
#include "tray/platform/preferences.h"

namespace veltrune::tray {
namespace {

QSettings& settings() {
  static QSettings s(QSettings::UserScope, QString::fromUtf8(build::bundleID));
  return s;
}

}  // namespace

std::optional<QString> readPreference(const QString& key) {
  QVariant v = settings().value(key);
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

void writePreference(const QString& key, const QString& value) {
  settings().setValue(key, value);
  // Otherwise the value waits in memory for the event loop.
  settings().sync();
}

}  // namespace veltrune::tray
