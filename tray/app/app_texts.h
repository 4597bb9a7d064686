// Texts the controller derives from what the user typed and what the service said: the
// server host from the server field, the outcome line of a job, the tray icon's tooltip.
//
//   normaliseServer(" https://vpn.example.net:8443/x ")   // "vpn.example.net"
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace veltrune::tray {

// text without leading and trailing spaces and tabs; line breaks stay.
QString trimHorizontal(const QString& text);

// The host alone: trimmed, without a leading "https://" or then "http://", cut before the
// first "/" or ":".
QString normaliseServer(const QString& text);

// The error line after a job: "" on success, the service's "error" text, or a Thai text for
// no answer or a refusal without one.
QString jobOutcome(const std::optional<nlohmann::json>& reply);

// "Veltrune - " and the state's text, with the address while connected.
QString trayToolTip(int uiState, const std::string& ip);

}  // namespace veltrune::tray
