// The control socket's answer to any request line, from a service whose tunnel cannot get past
// looking up the server: every reply is one line of valid JSON with a boolean "ok" and, when
// that is false, an "error" text; a line that is not a request gets exactly "bad request", a
// request for an unknown command "unknown command", and a status reply names the state's code.
// The request is read as the JSON library reads the line on its own (the password, which is
// taken out of the line before the parser sees it, included), except that a line with a NUL
// byte is a bad request: the library stops reading there, and JSON has no place for one.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/json_key.h"
#include "service/daemon/control_protocol.h"
#include "service/daemon/control_request.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/fake_system.h"

namespace {

using namespace veltrune;
using nlohmann::json;

// One service for the whole run. A "connect" starts the tunnel's run, whose lookup fails at
// once; its retry waits on a clock that never moves, so later connects find it running. Never
// destroyed: the run thread is still waiting when the process exits.
struct Service {
  ManualClock clock;
  testing::FakeSystem sys;
  Tunnel tunnel{sys, clock};
  Daemon d{tunnel, "/nonexistent/update", DaemonPaths{}, clock};

  Service() {
    tunnel.resolve = [](const std::string&) -> Expected<std::vector<IPAddr>> {
      return fail("not found");
    };
  }
};

const std::set<std::string> commands = {"status", "connect", "disconnect", "update-check",
                                        "update-install"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Service* service = new Service;
  std::span<const char> line(reinterpret_cast<const char*>(data), size);

  const std::string reply = encodeReply(handle(service->d, line));
  FUZZ_CHECK(reply.find('\n') == std::string::npos, "one line");
  json r = json::parse(reply, nullptr, false);
  FUZZ_CHECK(r.is_object(), "a JSON object");
  FUZZ_CHECK(r.contains("ok") && r["ok"].is_boolean(), "a boolean ok");
  if (!r["ok"].get<bool>()) {
    FUZZ_CHECK(r.contains("error") && r["error"].is_string() && r.size() == 2, "error reply");
  }

  auto req = parseControlRequest(line);
  const json whole = json::parse(line.begin(), line.end(), nullptr, false);
  bool request = (whole.is_null() || whole.is_object()) &&
                 std::find(line.begin(), line.end(), '\0') == line.end();
  for (const char* key : {"cmd", "ui", "server", "user", "password"}) {
    const json* v = FindKey(whole, key);
    if (v && !v->is_null() && !v->is_string()) request = false;
  }
  FUZZ_CHECK(req.has_value() == request, "a request exactly when the library reads one");
  if (req) {
    const json* v = FindKey(whole, "password");
    FUZZ_CHECK(req->password == (v && v->is_string() ? v->get<std::string>() : ""),
               "the password as the library reads it");
  }
  if (!req) {
    FUZZ_CHECK(r == json({{"error", "bad request"}, {"ok", false}}), "bad request");
  } else if (!commands.contains(req->cmd)) {
    FUZZ_CHECK(r == json({{"error", "unknown command"}, {"ok", false}}), "unknown command");
  } else if (req->cmd == "status") {
    FUZZ_CHECK(r["stateCode"] == stateCodeOf(r["state"].get<std::string>()), "state code");
  }
  return 0;
}
