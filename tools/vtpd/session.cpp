/*
 * Drives one VPN client connection from TLS accept to teardown on a thread of its own. Control
 * runs from run() through handshake() to serve(), and each of these paths ends in finish(), which
 * marks the session ended and releases waiting callers. Frames written here collect in a buffered
 * writer and leave when flush() runs, at the latest before a read waits for the client. Other
 * threads put packets and commands into bounded queues, which service() empties on the session
 * thread, so the stream has a single user.
 */
#include "tools/vtpd/session.h"

#include <charconv>

#include "common/clock.h"
#include "common/format.h"
#include "service/log/log.h"
#include "tools/vtpd/json_args.h"
#include "tools/vtpd/options.h"
#include "tools/vtpd/server.h"
#include "vtp/vtp.h"

namespace vtpd {

using nlohmann::json;
using veltrune::fail;
using veltrune::Logf;

namespace {

constexpr std::string_view switchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: veltrune/1\r\nConnection: Upgrade\r\n\r\n";
// Indexed like framesIn_, which stats() walks with this table, so both need the same length and
// order.
constexpr const char* typeNames[] = {"data", "config", "ping", "pong", "bye", "other"};

// A view, not a copy: a temporary string passed here lives only to the end of the full expression,
// so use the span within that call.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Turns "0aff" into {0x0a, 0xff}. An odd length or a non-hex character gives nullopt, and empty
// text gives an empty vector.
std::optional<std::vector<uint8_t>> parseHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    // For a pair like "1g", from_chars succeeds after one digit, so the end position must be
    // checked as well as the error code.
    if (ec != std::errc() || end != s.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// The bytes a command carries in its "hex" key (empty when absent).
std::optional<std::vector<uint8_t>> hexArg(const json& req) {
  auto* h = vtp::FindKey(req, "hex");
  if (!h) return std::vector<uint8_t>{};
  if (!h->is_string()) return std::nullopt;
  return parseHex(h->get<std::string>());
}

// Changes the fields of c that req names. A list may be given as a JSON list, null (absent) or
// a comma-separated text.
void mergeConfig(vtp::Config& c, const json& req) {
  for (auto [key, field] : {std::pair{"session", &c.session},
                            {"user", &c.user},
                            {"ip", &c.ip},
                            {"gateway", &c.gateway},
                            {"server", &c.server}}) {
    if (auto* v = vtp::FindKey(req, key); v && v->is_string()) *field = v->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"prefix", &c.prefix},
                            {"mtu", &c.mtu},
                            {"keepalive", &c.keepalive},
                            {"timeout", &c.timeout}}) {
    // A value of the wrong type is ignored and the field keeps its old value.
    if (auto* v = vtp::FindKey(req, key); v && v->is_number_integer()) *field = v->get<int64_t>();
  }
  for (auto [key, field] : {std::pair{"dns", &c.dns}, {"routes", &c.routes}}) {
    auto* v = vtp::FindKey(req, key);
    if (!v) continue;
    if (v->is_null()) {
      *field = {};
    } else if (v->is_string()) {
      *field = parseList(v->get<std::string>());
    } else if (v->is_array()) {
      *field = {true, {}};
      // An empty JSON list leaves the field present with no items, unlike null. Elements that are
      // not strings are skipped.
      for (const auto& e : *v) {
        if (e.is_string()) field->items.push_back(e.get<std::string>());
      }
    }
  }
}

// Keeps long session tokens out of the log: "abcdefghij" becomes "abcdefgh...", while eight
// characters or fewer stay whole.
std::string shortToken(const std::string& t) { return t.size() > 8 ? t.substr(0, 8) + "..." : t; }

}  // namespace

Session::Session(int id, std::unique_ptr<TlsConn> conn, Server& server)
    : id_(id),
      conn_(std::move(conn)),
      server_(server),
      br_(*conn_, 65536),
      bw_(*conn_, 65536),
      payload_(vtp::MaxPayload),
      peer_(conn_->peer()) {
  // Whatever was written is flushed before the session waits for the client.
  conn_->setBeforeWait([this] { (void)flush(); });
  // This handler runs only inside a read that has to wait; serve() covers the case where the
  // client keeps the reads busy.
  conn_->setOnWake([this] { service(); });
}

Session::~Session() { join(); }

// Separate from the constructor because handshake() calls shared_from_this(), which needs a
// shared_ptr to own the session already. The thread holds a plain pointer; the join in the
// destructor keeps that pointer valid.
void Session::start() {
  thread_ = std::thread([this] { run(); });
}

// Does not end the connection itself, so without stop() it waits as long as the client stays. Must
// not be called on the session thread.
void Session::join() {
  if (thread_.joinable()) thread_.join();
}

void Session::stop() { conn_->stop(); }

void Session::silence() { conn_->setSilent(true); }

void Session::run() {
  if (auto r = conn_->handshake(); !r) {
    Logf("session {}: {}: {}", id_, peer_, r.error());
    finish(r.error().text());
    return;
  }
  handshake();
}

void Session::handshake() {
  auto req = readUpgradeRequest(br_);
  if (!req) {
    Logf("session {}: {}: reading the request: {}", id_, peer_, req.error());
    finish(req.error().text());
    return;
  }
  // Recorded before the decision, so refused and held requests are kept too.
  server_.recordRequest(req->raw);
  auto decision = server_.admit(*req);

  if (std::holds_alternative<Hold>(decision)) {
    holdUnanswered();
    return;
  }
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    Logf("session {}: {}: refused with HTTP {} code={}", id_, peer_, refusal->status,
         refusal->error.code);
    if (auto r = writeRefusal(*conn_, *refusal); r) conn_->closeNotify();
    finish("refused");
    return;
  }

  auto& a = std::get<Admission>(decision);
  {
    std::lock_guard lock(mu_);
    config_ = a.config;
    user_ = a.user;
  }
  (void)bw_.write(bytesOf(switchingProtocols));
  // These first frames are only buffered behind the 101 answer and go out with it in the flush
  // below.
  switch (a.scenario) {
    case Scenario::Normal:
      (void)writeFrame(vtp::FrameConfig, bytesOf(vtp::ToJson(a.config)));
      break;
    case Scenario::PingFirst: {
      auto ping = vtp::BuildPing(veltrune::realClock().wallMillis());
      (void)writeFrame(vtp::FramePing, std::span(ping).subspan(vtp::HeaderSize));
      pingsOut_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    case Scenario::BadConfig:
      (void)writeFrame(vtp::FrameConfig, bytesOf("this is not JSON"));
      break;
    case Scenario::NoConfig:
    case Scenario::Silent:
      break;
  }
  // Needs config_ to be stored already, since the sink's context takes its addresses from there.
  if (auto r = setSink(server_.options().sink); !r) {
    Logf("session {}: {}; using drop", id_, r.error());
    (void)setSink("drop");
  }
  Logf("session {}: {}: {} logged in, ip {}, token {}, client {}, device {}, {}", id_, peer_,
       a.user, a.config.ip, shortToken(a.config.session),
       veltrune::quoted(req->header("X-VT-Client").value_or("")),
       veltrune::quoted(req->header("X-VT-Device").value_or("")), scenarioName(a.scenario));
  // Counted before the client can see its answer: a client that has its Config always finds
  // its session in the server's counts and as the newest session.
  established_ = true;
  server_.established(shared_from_this());
  // The flush before a waiting read discards its error; flushing here lets a failed answer be
  // logged and end the session.
  if (auto r = flush(); !r) {
    Logf("session {}: {}: writing the answer: {}", id_, peer_, r.error());
    finish(r.error().text());
    return;
  }
  serve();
}

// Reads and discards input so that the client's close or a stop() is noticed and leads to
// finish().
void Session::holdUnanswered() {
  Logf("session {}: {}: holding the request without an answer", id_, peer_);
  uint8_t buf[4096];
  for (;;) {
    auto n = conn_->read(buf);
    if (!n) {
      finish(n.error().text());
      return;
    }
  }
}

void Session::serve() {
  for (;;) {
    // The sink is flushed only when no further frame is buffered, so a burst of frames shares one
    // flush.
    if (sink_ && !vtp::FrameBuffered(br_)) sink_->flush();
    auto f = vtp::ReadFrame(br_, payload_);
    if (!f) {
      finish(f.error().text());
      return;
    }
    switch (f->type) {
      case vtp::FrameData: {
        // Only this thread replaces the sink, so it reads the pointer without the lock.
        if (sink_) sink_->fromClient(f->payload);
        break;
      }
      case vtp::FramePing:
        (void)writeFrame(vtp::FramePong, f->payload);
        break;
      // A goodbye is recorded but does not end the loop; the session lasts until a read fails.
      case vtp::FrameBye:
        onGoodbye(f->payload);
        break;
      default:
        break;
    }
    // Counted once handled, so that whoever waits for the count finds the frame's effects.
    count(f->type, f->payload.size());
    // When the client's data never runs out, reads never wait and the wake handler never runs.
    // This check keeps queued work from starving.
    if (pending_.load(std::memory_order_relaxed)) service();
  }
}

// Types past the table share its last slot: type 9 gives min(9, 5) = 5.
void Session::count(uint8_t type, std::size_t bytes) {
  framesIn_[std::min<std::size_t>(type, framesIn_.size() - 1)].fetch_add(1,
                                                                         std::memory_order_relaxed);
  bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t Session::framesOfType(int type) const {
  if (type < 0 || type >= static_cast<int>(framesIn_.size())) return 0;
  return framesIn_[type].load();
}

void Session::onGoodbye(std::span<const uint8_t> body) {
  auto bye = vtp::ParseBye(body);
  std::string text(reinterpret_cast<const char*>(body.data()), body.size());
  Logf("session {}: goodbye from the client: {}", id_, veltrune::quoted(text));
  std::lock_guard lock(mu_);
  // A body that does not parse is stored as a default Bye, so stats() still shows that a goodbye
  // came.
  lastBye_ = bye.value_or(vtp::Bye{});
}

// The order matters. The reason is stored before ended_ is set, so whoever sees the end finds it.
// ended_ is set before the queue is drained, so a command queued after the drain is still
// released, because command() also waits on ended_. The sink is destroyed last, after its watch is
// gone and outside mu_.
void Session::finish(const std::string& reason) {
  if (established_) Logf("session {}: closed: {}", id_, reason);
  {
    std::lock_guard lock(mu_);
    endReason_ = reason;
  }
  conn_->setWatch(-1, nullptr);
  conn_->close();
  ended_.set();
  while (auto c = commands_.tryPop()) {
    (*c)->answer = failure("session ended");
    (*c)->done.set();
  }
  std::unique_ptr<PacketSink> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(sink_);
  }
}

veltrune::Result Session::writeFrame(uint8_t type, std::span<const uint8_t> payload) {
  // Checked before the cast to 16 bits and before any byte is written, so a rejected frame leaves
  // the stream intact.
  if (payload.size() > vtp::MaxPayload) return fail("payload too large for one frame");
  uint8_t hdr[vtp::HeaderSize];
  vtp::PutHeader(hdr, type, static_cast<uint16_t>(payload.size()));
  if (auto r = bw_.write(hdr); !r) return r;
  return bw_.write(payload);
}

veltrune::Result Session::flush() { return bw_.flush(); }

// Only buffers the packet; the caller must flush, as service() and the watch handler do. A failed
// write drops the packet uncounted.
void Session::sendNow(std::span<const uint8_t> packet) {
  if (writeFrame(vtp::FrameData, packet)) dataOut_.fetch_add(1, std::memory_order_relaxed);
}

// Copies the packet, so the caller may reuse its memory at once. Returns false when the session
// has ended or the queue is full.
bool Session::post(std::span<const uint8_t> packet) {
  if (ended_.isSet()) return false;
  if (!posted_.tryPush(std::vector<uint8_t>(packet.begin(), packet.end()))) return false;
  pending_ = true;
  conn_->wake();
  return true;
}

void Session::service() {
  // Cleared before draining: a packet queued during the drain sets the flag again, whereas
  // clearing afterwards could erase that signal.
  pending_ = false;
  while (auto p = posted_.tryPop()) sendNow(*p);
  while (auto c = commands_.tryPop()) {
    (*c)->answer = execute((*c)->request);
    (*c)->done.set();
  }
  (void)flush();
}

// The new sink is built before the old one is touched, so a failure leaves the old sink running.
// The old one is destroyed on return, after the watch has moved off it and mu_ is released.
veltrune::Result Session::setSink(const std::string& name) {
  SinkContext ctx;
  ctx.sessionId = id_;
  {
    std::lock_guard lock(mu_);
    ctx.clientIP = config_.ip;
    ctx.gateway = config_.gateway;
  }
  ctx.args = server_.options().sinkArgs;
  ctx.link = this;
  auto s = makeSink(name, ctx);
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<PacketSink> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sink_, std::move(*s));
  }
  if (int fd = sink_->readableFd(); fd >= 0) {
    conn_->setWatch(fd, [this] {
      sink_->onReadable();
      (void)flush();
    });
  } else {
    conn_->setWatch(-1, nullptr);
  }
  return {};
}

// Must not run on the session thread, which would wait for itself until the timeout. After a
// timeout the request stays queued and may still run; shared ownership keeps it alive for that.
json Session::command(const json& req, std::chrono::milliseconds timeout) {
  if (ended_.isSet()) return failure("session ended");
  auto p = std::make_shared<Pending>();
  p->request = req;
  if (!commands_.tryPush(p)) return failure("session busy");
  pending_ = true;
  conn_->wake();
  auto& clock = veltrune::realClock();
  veltrune::waitAny(clock, {&p->done, &ended_}, clock.now() + timeout);
  // Checked before ended_, so an answer that arrived just as the session ended is still returned.
  if (p->done.isSet()) return p->answer;
  if (ended_.isSet()) return failure("session ended");
  return failure("session did not answer in time");
}

json Session::execute(const json& req) {
  std::string cmd = arg<std::string>(req, "cmd", "");
  veltrune::Result r;
  json answer = {{"ok", true}, {"session", id_}};

  if (cmd == "ping") {
    int64_t n = arg<int64_t>(req, "count", 1);
    auto payload = hexArg(req);
    if (!payload) return failure("hex: expected an even number of hex digits");
    // hexArg() returns an empty vector both for a missing key and for "hex":"". Only the latter
    // should send a ping with an empty body; a missing key sends a timestamped one.
    bool custom = vtp::FindKey(req, "hex") != nullptr;
    for (int64_t i = 0; i < n && r; ++i) {
      auto ping = vtp::BuildPing(veltrune::realClock().wallMillis());
      std::span<const uint8_t> body =
          custom ? std::span<const uint8_t>(*payload) : std::span(ping).subspan(vtp::HeaderSize);
      r = writeFrame(vtp::FramePing, body);
      if (r) pingsOut_.fetch_add(1, std::memory_order_relaxed);
    }
    answer["sent"] = n;
  } else if (cmd == "bye") {
    vtp::Bye b{arg<std::string>(req, "reason", "server"), arg<std::string>(req, "message", ""),
               arg<bool>(req, "reconnect", false)};
    r = writeFrame(vtp::FrameBye, bytesOf(vtp::ToJson(b)));
    Logf("session {}: goodbye to the client: {}", id_, vtp::ToJson(b));
  } else if (cmd == "config") {
    vtp::Config c;
    {
      std::lock_guard lock(mu_);
      mergeConfig(config_, req);
      // Copied so that the frame is written without holding mu_. The merged values stay in config_
      // even if that write fails.
      c = config_;
    }
    r = writeFrame(vtp::FrameConfig, bytesOf(vtp::ToJson(c)));
    answer["config"] = json::parse(vtp::ToJson(c));
  } else if (cmd == "data" || cmd == "frame" || cmd == "raw") {
    auto bytes = hexArg(req);
    if (!bytes) return failure("hex: expected an even number of hex digits");
    if (cmd == "data") {
      r = writeFrame(vtp::FrameData, *bytes);
      if (r) dataOut_.fetch_add(1, std::memory_order_relaxed);
    } else if (cmd == "frame") {
      int64_t type = arg<int64_t>(req, "type", -1);
      // A missing type defaults to -1 and is rejected here too.
      if (type < 0 || type > 255) return failure("type: expected 0 to 255");
      r = writeFrame(static_cast<uint8_t>(type), *bytes);
    } else {
      // Goes out as given, with no header or size check, so partial or malformed frames are
      // possible.
      r = bw_.write(*bytes);
    }
  } else if (cmd == "sink") {
    r = setSink(arg<std::string>(req, "name", ""));
  } else {
    return failure("unknown command");
  }
  // While the connection is silent, writes are dropped yet succeed, so an ok answer does not prove
  // delivery.
  if (r) r = flush();
  if (!r) return failure(r.error().text());
  return answer;
}

json Session::stats() {
  json frames = json::object();
  for (std::size_t i = 0; i < framesIn_.size(); ++i) frames[typeNames[i]] = framesIn_[i].load();
  json s = {
      {"id", id_},
      {"peer", peer_},
      {"open", !ended_.isSet()},
      {"silent", conn_->silent()},
      {"frames", frames},
      {"bytes", bytesIn_.load()},
      {"sent", {{"data", dataOut_.load()}, {"ping", pingsOut_.load()}}},
  };
  // Holding mu_ keeps the sink alive while it is queried, since a replaced sink is first swapped
  // out under this lock. The counters above are read without it and may be from slightly different
  // moments.
  std::lock_guard lock(mu_);
  s["user"] = user_;
  s["ip"] = config_.ip;
  s["token"] = config_.session;
  s["config"] = json::parse(vtp::ToJson(config_));
  s["sink"] = sink_ ? json(std::string(sink_->name())) : json(nullptr);
  s["sinkStats"] = sink_ ? sink_->stats() : json(nullptr);
  s["lastBye"] = lastBye_ ? json::parse(vtp::ToJson(*lastBye_)) : json(nullptr);
  s["end"] = endReason_;
  return s;
}

}  // namespace vtpd
