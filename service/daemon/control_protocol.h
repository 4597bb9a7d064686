// The control socket's protocol: what the service answers to one request line. Pure functions
// of the Daemon (no socket), so they are tested directly.
//
//   nlohmann::ordered_json reply = handle(daemon, line);   // line: the bytes up to the line feed
//   send(encodeReply(reply) + "\n");
//
// Replies: {"ok":true}, {"error":"...","ok":false}, or the status reply. Keys are written in
// ascending byte order; the nested "update" keeps the order of UpdateState's fields.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "service/daemon/daemon.h"

namespace veltrune {

// The two protocol texts; every other error text is the user's (Thai).
inline constexpr const char* badRequestText = "bad request";
inline constexpr const char* unknownCommandText = "unknown command";

// Answers one request. Takes mu only for a few reads and writes of the update record and the
// presence signal; "connect" calls the tunnel's Start, which returns at once; "disconnect" only
// posts stopTunnel, so the reply does not wait for the tunnel to stop.
nlohmann::ordered_json handle(Daemon& d, std::span<const char> request);

// The status reply: the tunnel's Status, its state's code, the service version and the update
// record (its version and notes only while a package is ready).
nlohmann::ordered_json status(Daemon& d);

// The state's position in idle, connecting, connected, reconnecting, disconnecting, error; 0
// for any other name.
int stateCodeOf(const std::string& name);

// Compact JSON; a text that is not valid UTF-8 has its bad bytes replaced rather than failing.
std::string encodeReply(const nlohmann::ordered_json& reply);

}  // namespace veltrune
