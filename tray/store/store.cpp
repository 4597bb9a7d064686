#include "tray/store/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include "common/buildinfo.h"
#include "tray/platform/bundle.h"
#include "tray/platform/login_agent.h"

namespace veltrune::tray::Store {
namespace {

// The user's defaults of the app, named by its bundle identifier.
QSettings& defaults() {
  static QSettings settings(QSettings::UserScope, QString::fromUtf8(build::bundleID));
  return settings;
}

QString keychainService(const QString& server) { return "Veltrune:" + server; }

}  // namespace

QString str(const QString& key, const QString& fallback) {
  QVariant v = defaults().value(key);
  return v.isValid() ? v.toString() : fallback;
}

void put(const QString& key, const QString& value) {
  defaults().setValue(key, value);
  defaults().sync();
}

bool remember() { return str("Remember", QString()) == "1"; }

bool autoConnect() { return str("AutoConnect", QString()) == "1"; }

std::optional<Credential> loadCredential(const QString& server) {
  return keychainLoad(keychainService(server));
}

void saveCredential(const QString& server, const QString& user, const QString& password) {
  keychainDelete(keychainService(server));
  keychainAdd(keychainService(server), user, "Veltrune (" + server + ")", password);
}

void deleteCredential(const QString& server) { keychainDelete(keychainService(server)); }

QString agentPath() { return tray::agentPath(); }

bool startupEnabled() { return QFileInfo::exists(agentPath()); }

void setStartup(bool on) {
  QString path = agentPath();
  if (!on) {
    QFile::remove(path);
    return;
  }
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(agentContent(bundlePath()));
  file.commit();
}

}  // namespace veltrune::tray::Store
