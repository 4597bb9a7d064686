/*
 * Keeps the app's settings by passing them on to the platform layer: preferences as strings,
 * passwords under one keychain service name per server, and start at login as the presence of a
 * file.
 */
#include "tray/store/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "tray/platform/bundle.h"
#include "tray/platform/login_agent.h"
#include "tray/platform/preferences.h"

namespace veltrune::tray::Store {
namespace {

QString keychainService(const QString& server) { return "Veltrune:" + server; }

}  // namespace

QString str(const QString& key, const QString& fallback) {
  return readPreference(key).value_or(fallback);
}

void put(const QString& key, const QString& value) { writePreference(key, value); }

bool remember() { return str("Remember", QString()) == "1"; }

bool autoConnect() { return str("AutoConnect", QString()) == "1"; }

std::optional<Credential> loadCredential(const QString& server) {
  return keychainLoad(keychainService(server));
}

void saveCredential(const QString& server, const QString& user, const QString& password) {
  // The service name holds the server but not the user, so the delete needs no knowledge of the
  // earlier user name.
  keychainDelete(keychainService(server));
  keychainAdd(keychainService(server), user, "Veltrune (" + server + ")", password);
}

void deleteCredential(const QString& server) { keychainDelete(keychainService(server)); }

// The qualifier picks the outer function; a bare agentPath() would find this one and recurse
// without end.
QString agentPath() { return tray::agentPath(); }

bool startupEnabled() { return QFileInfo::exists(agentPath()); }

void setStartup(bool on) {
  QString path = agentPath();
  if (!on) {
    QFile::remove(path);
    return;
  }
  // QSaveFile does not create folders, and the one for agent files may not exist yet.
  QDir().mkpath(QFileInfo(path).path());
  // The content goes to a temporary file that replaces the agent only at commit(), so a failed
  // write leaves the earlier agent whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(agentContent(bundlePath()));
  file.commit();
}

}  // namespace veltrune::tray::Store
