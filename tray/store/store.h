// What the app remembers between runs: four string preferences, the VPN password of each
// server in the user's keychain, and the file that starts the app at login. Main thread only;
// every operation is silent on failure and a failed write leaves the previous state.
//
//   Store::put("Server", host);
//   if (Store::remember()) Store::saveCredential(host, user, password);
#pragma once

#include <QString>
#include <optional>

#include "tray/platform/keychain.h"

namespace veltrune::tray::Store {

// The string stored under key, or fallback when there is none.
QString str(const QString& key, const QString& fallback);
void put(const QString& key, const QString& value);
// True exactly when "Remember" holds "1".
bool remember();
// True exactly when "AutoConnect" holds "1".
bool autoConnect();

// The user name and password kept for server, or nothing.
std::optional<Credential> loadCredential(const QString& server);
// Replaces whatever is kept for server, so a changed user name leaves no stale item.
void saveCredential(const QString& server, const QString& user, const QString& password);
void deleteCredential(const QString& server);

QString agentPath();
// Start at login is on exactly when the agent file exists; it is never remembered apart.
bool startupEnabled();
// Writes the agent file for the app where it is now, or removes it. Takes effect at the next
// login.
void setStartup(bool on);

}  // namespace veltrune::tray::Store
