// The app's side of the control socket: one short connection per request, one JSON line each
// way. Any thread may call; calls may overlap.
//
//   auto reply = Service::call({{"cmd", "status"}, {"ui", "hidden"}});
//   if (reply && Service::succeeded(*reply)) UiStatus st(*reply);
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/buildinfo.h"

namespace veltrune::tray::Service {

// The server an empty server field stands for; the same host as the service's default.
inline constexpr const char* defaultServer = build::defaultServer;

// The control socket: VELTRUNE_SOCKET when the environment has it (even when empty), else
// "/var/run/veltrune.sock". Read once, on first use.
const std::string& socketPath();
// The same rule for a given value of the variable; nullptr means unset.
std::string socketPathFor(const char* env);

inline constexpr std::chrono::milliseconds callTimeout{3000};

// Sends request as one compact JSON line to socketPath() and returns the reply object, or
// nothing when there is no service, no complete JSON object in reply, or a timeout. Each
// blocking write or read waits at most timeout. The encoded request is wiped after sending,
// since a "connect" request carries the password.
std::optional<nlohmann::json> call(const nlohmann::json& request,
                                   std::chrono::milliseconds timeout = callTimeout);
// The same exchange with an explicit socket path (cut to its first 103 bytes).
std::optional<nlohmann::json> callAt(const std::string& path, const nlohmann::json& request,
                                     std::chrono::milliseconds timeout = callTimeout);

// A command succeeded only when the reply's "ok" is the boolean true.
bool succeeded(const nlohmann::json& reply);

}  // namespace veltrune::tray::Service
