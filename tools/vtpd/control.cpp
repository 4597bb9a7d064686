/*
 * Turns one command line into a JSON request, picks the code to run by its "cmd" value and returns
 * a JSON answer. Questions about the whole server are answered in handle itself; policy changes,
 * waits and session commands go to helpers, and the session helper also rejects unknown names.
 * Arguments are read through arg, so a missing or mistyped one takes its default rather than
 * failing. Waits poll the state of the server and its sessions until the condition holds, the
 * deadline passes or stop is called.
 */
#include "tools/vtpd/control.h"

#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "common/clock.h"
#include "tools/vtpd/json_args.h"
#include "tools/vtpd/server.h"
#include "tools/vtpd/session.h"
#include "vtp/vtp.h"

namespace vtpd {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keys whose values stay text in the word form even when they look like numbers.
const std::set<std::string, std::less<>> textKeys = {
    "hex",  "message", "reason",  "code",   "error",   "body",   "name", "session",
    "user", "ip",      "gateway", "server", "framing", "routes", "dns"};

// The null test comes before the text keys, so body=null gives a JSON null while body=true stays
// text. A number must use up the whole value and fit an int64_t: 12 becomes a number, but 12ms and
// +5 stay text.
json typedValue(std::string_view key, std::string_view v) {
  if (v == "null") return nullptr;
  if (textKeys.contains(key)) return std::string(v);
  if (v == "true") return true;
  if (v == "false") return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
  return std::string(v);
}

// The words wait-frames accepts, each with the number framesOfType takes. None is negative, which
// lets wait use -1 for "no match".
constexpr std::pair<std::string_view, int> frameTypes[] = {
    {"data", 0}, {"config", 1}, {"ping", 2}, {"pong", 3}, {"bye", 4}, {"other", 5}};

json policyJson(const HandshakePolicy& p) {
  json j = {{"scenario", std::string(scenarioName(p.scenario))},
            {"refuseTokens", p.refuseTokens},
            {"refusal", nullptr}};
  // Without a refusal the key stays in the answer as null. "remaining" is refuseCount as stored,
  // so -1 there means no limit.
  if (p.refusal) {
    j["refusal"] = {{"status", p.refusal->status},
                    {"body", p.refusal->body()},
                    {"framing", std::string(framingName(p.refusal->framing))},
                    {"remaining", p.refuseCount}};
  }
  return j;
}

}  // namespace

// The first character that is not a blank picks the form: a brace means JSON, anything else words.
// For example, "ping count=3" gives {"cmd":"ping","count":3}. When a key is repeated, the later
// value replaces the earlier one.
veltrune::Expected<json> parseCommandLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return veltrune::fail("empty command");
  line.remove_prefix(first);
  if (line.front() == '{') {
    // The false turns exceptions off: malformed text comes back as a discarded value, which the
    // next line tests.
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return veltrune::fail("bad JSON command");
    return j;
  }
  json j = json::object();
  bool named = false;
  while (!line.empty()) {
    auto end = line.find(' ');
    auto word = line.substr(0, end);
    // Two blanks in a row produce an empty word, which is skipped.
    if (!word.empty()) {
      if (!named) {
        j["cmd"] = std::string(word);
        named = true;
      } else {
        // Only the first equals sign splits the word, so message=a=b keeps "a=b" as its value. An
        // empty key is an error; an empty value is kept as empty text.
        auto eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0) {
          return veltrune::fail("expected KEY=VALUE, got " + std::string(word));
        }
        auto key = word.substr(0, eq);
        j[std::string(key)] = typedValue(key, word.substr(eq + 1));
      }
    }
    // The last word must leave the loop here: npos + 1 wraps to 0, so the line would never get
    // shorter.
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return j;
}

Control::Control(Server& server, std::function<void()> quit)
    : server_(server), quit_(std::move(quit)) {}

const char* Control::helpText() {
  return R"(status                         the server: port, counts, handshake policy
sessions                       every established session with its counters
stats [id=N]                   one session: frames received by type, bytes, last goodbye, sink
request [index=N]              the raw bytes of upgrade request N (1 = first; default the last)
wait-session [count=N] [timeout=MS]        until N sessions have been established in all
wait-request [count=N] [timeout=MS]        until N upgrade requests have been read in all
wait-frames type=T [count=N] [id=N] [timeout=MS]
                               until the session has received N frames of type T
                               (data, config, ping, pong, bye, other)
wait-closed [id=N] [timeout=MS]            until the session has ended
ping [count=N] [hex=BYTES] [id=N]          send pings (default payload: the time in ms)
bye [reason=T] [message=T] [reconnect=B] [id=N]   send a goodbye
config [KEY=VALUE...] [id=N]   send a new Config: the session's one with these keys changed
                               (routes=a,b or routes=null; in JSON, lists or null)
data hex=BYTES [id=N]          send a data frame
frame type=N [hex=BYTES] [id=N]            send a frame of any type
raw hex=BYTES [id=N]           write bytes to the stream as they are
sink name=icmp|echo|drop [id=N]            change what the session's data frames meet
silent [id=N]                  stop reading and writing; keep the socket open
close [id=N]                   close the connection at once, without a goodbye
refuse status=N [code=T] [error=T] [retryAfter=N] [body=T] [framing=length|chunked|close]
       [count=N]               refuse the next N upgrades (default all) this way
accept                         stop refusing upgrades
refuse-tokens [on=B]           answer 401 to bearer tokens (on=false: accept them again)
scenario name=normal|silent|ping-first|bad-config|no-config   how to answer next upgrades
quit                           end the server)";
}

void Control::stop() { stopping_.set(); }

std::string Control::handleLine(std::string_view line) {
  auto req = parseCommandLine(line);
  json answer = req ? handle(*req) : failure(req.error().text());
  // Word values may hold bytes that are not UTF-8; with the replace handler dump substitutes them
  // instead of throwing. The indent of -1 keeps the answer on one line.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Control::handle(const json& req) {
  std::string cmd = arg<std::string>(req, "cmd", "");
  if (cmd == "help") return {{"ok", true}, {"help", helpText()}};
  if (cmd == "status") {
    auto sessions = server_.sessions();
    int open = 0;
    for (auto& s : sessions) open += s->hasEnded() ? 0 : 1;
    // Null until there is a session to return, hence the test on newest below.
    auto newest = server_.session();
    return {{"ok", true},
            {"address", server_.address()},
            {"port", server_.port()},
            {"sessions", sessions.size()},
            {"open", open},
            {"newest", newest ? json(newest->id()) : json(nullptr)},
            {"refused", server_.refusedCount()},
            {"requests", server_.requestCount()},
            {"policy", policyJson(server_.policy())}};
  }
  if (cmd == "sessions") {
    json list = json::array();
    for (auto& s : server_.sessions()) list.push_back(s->stats());
    return {{"ok", true}, {"sessions", list}};
  }
  if (cmd == "request") {
    auto all = server_.requests();
    // Indexes count from 1. With three requests the default is 3 and reads all[2]; with none it is
    // 0, which the range check turns into a failure.
    int64_t index = arg<int64_t>(req, "index", static_cast<int64_t>(all.size()));
    if (index < 1 || index > static_cast<int64_t>(all.size())) return failure("no such request");
    return {{"ok", true}, {"index", index}, {"raw", all[index - 1]}};
  }
  if (cmd == "refuse" || cmd == "accept" || cmd == "refuse-tokens" || cmd == "scenario") {
    return policyCommand(cmd, req);
  }
  if (cmd == "wait-session" || cmd == "wait-request" || cmd == "wait-frames" ||
      cmd == "wait-closed") {
    return wait(cmd, req);
  }
  if (cmd == "quit") {
    // Runs before the answer is returned, so the callback has to return for the client to get its
    // reply.
    quit_();
    return {{"ok", true}};
  }
  return sessionCommand(cmd, req);
}

json Control::sessionCommand(const std::string& cmd, const json& req) {
  static const std::set<std::string, std::less<>> known = {
      "stats", "ping", "bye", "config", "data", "frame", "raw", "sink", "silent", "close"};
  // Checked before the session lookup, so a misspelt command is reported as such even when there
  // is no session.
  if (!known.contains(cmd)) return failure("unknown command");
  // A missing id becomes 0, which stands for the newest session.
  auto s = server_.session(static_cast<int>(arg<int64_t>(req, "id", 0)));
  if (!s) return failure("no such session");
  if (cmd == "stats") {
    json j = s->stats();
    j["ok"] = true;
    return j;
  }
  // silent and close act on the session directly from this thread. The commands that remain at the
  // end are handed to the session whole, together with a timeout in milliseconds.
  if (cmd == "silent") {
    s->silence();
    return {{"ok", true}, {"session", s->id()}};
  }
  if (cmd == "close") {
    s->stop();
    return {{"ok", true}, {"session", s->id()}};
  }
  return s->command(req, std::chrono::milliseconds(arg<int64_t>(req, "timeout", 5000)));
}

// Each pass tests the condition before the deadline, so timeout=0 still succeeds when the
// condition already holds. The steady clock keeps the deadline unaffected by changes to the system
// time.
json Control::wait(const std::string& cmd, const json& req) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(arg<int64_t>(req, "timeout", 5000));
  auto count = arg<int64_t>(req, "count", 1);
  int type = -1;
  if (cmd == "wait-frames") {
    auto name = arg<std::string>(req, "type", "");
    for (auto [n, t] : frameTypes) {
      if (n == name) type = t;
    }
    if (type < 0) return failure("type: expected data, config, ping, pong, bye or other");
  }
  // Polled: the conditions change on session threads that should not pay for notifying.
  for (;;) {
    if (cmd == "wait-request") {
      auto n = server_.requestCount();
      if (n >= static_cast<std::size_t>(count)) return {{"ok", true}, {"requests", n}};
    } else if (cmd == "wait-session") {
      if (server_.establishedCount() >= count) {
        return {{"ok", true},
                {"sessions", server_.establishedCount()},
                {"newest", server_.session()->id()}};
      }
    } else {
      // Looked up again on each pass, so a wait may begin before its session exists. Without an
      // id, a session established meanwhile becomes the one being watched.
      auto s = server_.session(static_cast<int>(arg<int64_t>(req, "id", 0)));
      if (s && cmd == "wait-frames" && s->framesOfType(type) >= static_cast<uint64_t>(count)) {
        return {{"ok", true}, {"session", s->id()}, {"frames", s->framesOfType(type)}};
      }
      if (s && cmd == "wait-closed" && s->hasEnded()) return {{"ok", true}, {"session", s->id()}};
    }
    if (std::chrono::steady_clock::now() >= deadline) return failure("timed out");
    // Pauses for up to 5 ms, but ends early once stopping_ is set, so stop does not have to sit
    // out the command's timeout.
    if (veltrune::waitFor(veltrune::realClock(), stopping_, veltrune::realClock().now() + 5ms)) {
      return failure("stopping");
    }
  }
}

// Edits a copy of the policy and stores it only at the end, so a bad framing or scenario name
// returns early and leaves the server's policy as it was.
json Control::policyCommand(const std::string& cmd, const json& req) {
  HandshakePolicy p = server_.policy();
  if (cmd == "refuse") {
    Refusal r;
    r.status = static_cast<int>(arg<int64_t>(req, "status", 503));
    r.error.code = arg<std::string>(req, "code", "");
    r.error.error = arg<std::string>(req, "error", "");
    r.error.retryAfter = arg<int64_t>(req, "retryAfter", 0);
    // Tests for the key itself because an empty body is a valid choice: body= sets rawBody to
    // empty text, while leaving the key out keeps the default of Refusal.
    if (vtp::FindKey(req, "body")) r.rawBody = arg<std::string>(req, "body", "");
    auto framing = parseFraming(arg<std::string>(req, "framing", "length"));
    if (!framing) return failure("framing: expected length, chunked or close");
    r.framing = *framing;
    p.refusal = r;
    p.refuseCount = static_cast<int>(arg<int64_t>(req, "count", -1));
  } else if (cmd == "accept") {
    // refuseCount keeps its old number, which does no harm: the next refuse sets it again, and
    // policyJson shows it only alongside a refusal. Token refusal is a separate switch and stays
    // as it is.
    p.refusal.reset();
  } else if (cmd == "refuse-tokens") {
    p.refuseTokens = arg<bool>(req, "on", true);
  } else {
    // Only "scenario" gets here, since handle passes on just four command names.
    auto s = parseScenario(arg<std::string>(req, "name", ""));
    if (!s) return failure("name: expected normal, silent, ping-first, bad-config or no-config");
    p.scenario = *s;
  }
  server_.setPolicy(p);
  return {{"ok", true}, {"policy", policyJson(p)}};
}

}  // namespace vtpd
