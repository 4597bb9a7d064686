/*
 * Turns one request line into one JSON reply. The handler parses the line, picks a branch by the
 * exact command word and answers from the daemon's state. Disconnecting and checking for updates
 * only post a signal for other threads to act on. The daemon's lock covers just the shared fields
 * and is released before the tunnel or the install is called.
 */
#include "service/daemon/control_protocol.h"

#include <array>
#include <string_view>

#include "common/buildinfo.h"
#include "service/daemon/control_request.h"
#include "service/log/log.h"
#include "service/update/install.h"

namespace veltrune {
namespace {

using nlohmann::ordered_json;

ordered_json okReply() { return ordered_json{{"ok", true}}; }

ordered_json errorReply(const std::string& text) {
  return ordered_json{{"error", text}, {"ok", false}};
}

ordered_json resultReply(const Result& r) { return r ? okReply() : errorReply(r.error().text()); }

// Text made only of blanks becomes empty, which connect takes as no server given. For "  a b\n"
// first is 2 and last is 4, so three characters remain.
std::string trimmed(const std::string& s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

ordered_json connect(Daemon& d, const ControlRequest& req) {
  {
    // The block ends the lock before Start runs, because mu must not be held across a tunnel call.
    std::lock_guard lock(d.mu);
    if (d.upd.Installing) return errorReply("กำลังอัปเดตโปรแกรม กรุณารอสักครู่");
  }
  std::string server = trimmed(req.server);
  if (server.empty()) server = build::defaultServer;
  std::string user = trimmed(req.user);
  Logf("connect requested: server={} user={}", server, user);
  return resultReply(d.t.Start(server, user, req.password));
}

}  // namespace

int stateCodeOf(const std::string& name) {
  // Counts from StateIdle to StateError, so the state codes must stay consecutive.
  for (int code = StateIdle; code <= StateError; ++code) {
    if (name == stateName(code)) return code;
  }
  return 0;
}

ordered_json status(Daemon& d) {
  veltrune::Status st = d.t.Status();
  UpdateState upd;
  {
    std::lock_guard lock(d.mu);
    // Copied under the lock so that the reply is built without it; the edits below touch only the
    // copy.
    upd = d.upd;
  }
  upd.Current = build::version;
  if (!upd.Ready) {
    upd.Version.clear();
    upd.Notes.clear();
  }
  ordered_json update = {
      {"current", upd.Current},       {"latest", upd.Latest},   {"version", upd.Version},
      {"notes", upd.Notes},           {"ready", upd.Ready},     {"checking", upd.Checking},
      {"installing", upd.Installing}, {"checked", upd.Checked}, {"error", upd.Error},
  };
  // In ascending byte order of the key names.
  return ordered_json{
      {"ip", st.IP},
      {"message", st.Message},
      {"mode", st.Mode},
      {"ok", true},
      {"rx", st.Rx},
      {"server", st.Server},
      {"since", st.Since},
      {"state", st.State},
      {"stateCode", stateCodeOf(st.State)},
      {"tx", st.Tx},
      {"update", std::move(update)},
      {"user", st.User},
      {"version", build::version},
  };
}

ordered_json handle(Daemon& d, std::span<const char> request) {
  std::optional<ControlRequest> req = parseControlRequest(request);
  if (!req) return errorReply(badRequestText);
  const std::string& cmd = req->cmd;

  if (cmd == "status") {
    // Only a status request with a non-empty ui counts as a sign of the app; a text other than
    // "visible" marks it as present but hidden.
    if (!req->ui.empty()) {
      std::lock_guard lock(d.mu);
      d.uiSeen = d.clock.now();
      d.uiVisible = req->ui == "visible";
    }
    return status(d);
  }
  if (cmd == "connect") return connect(d, *req);
  if (cmd == "disconnect") {
    Logf("disconnect requested");
    d.stopTunnel.trySend();
    return okReply();
  }
  if (cmd == "update-check") {
    {
      std::lock_guard lock(d.mu);
      // Set before the wake-up, so a status request right after this reply can already show the
      // check.
      d.upd.Checking = true;
    }
    d.wake.trySend();
    return okReply();
  }
  if (cmd == "update-install") {
    Logf("update install requested");
    return resultReply(startInstall(d));
  }
  return errorReply(unknownCommandText);
}

std::string encodeReply(const ordered_json& reply) {
  return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace veltrune
