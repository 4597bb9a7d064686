// The user's password store: on a Mac the login keychain (generic passwords), on Linux the
// Secret Service of the desktop session. Items are found by their service text alone. Every
// operation is silent on failure: an unreachable or locked store reads as empty and leaves
// writes undone.
#pragma once

#include <QString>
#include <optional>

namespace veltrune::tray {

struct Credential {
  QString user;  // "" when the item has no account
  QString password;
};

// The first item of the service: its account and its password, or nothing when there is no
// such item or its password is not UTF-8 text.
std::optional<Credential> keychainLoad(const QString& service);

// Adds an item; the caller removes older ones first.
void keychainAdd(const QString& service, const QString& account, const QString& label,
                 const QString& password);

// Removes every item of the service.
void keychainDelete(const QString& service);

}  // namespace veltrune::tray
