#include "vtp/vtp.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_key.h"

namespace vtp {

using nlohmann::json;
using nlohmann::ordered_json;
using veltrune::fail;

Expected<Frame> ReadFrame(veltrune::BufferedReader& br, std::span<uint8_t> buf) {
  uint8_t hdr[HeaderSize];
  if (auto r = br.readFull(hdr); !r) return std::unexpected(r.error());
  if (hdr[1] != 0) return fail("vtp: bad frame header");
  std::size_t length = (std::size_t{hdr[2]} << 8) | hdr[3];
  if (length > buf.size()) return fail("vtp: frame larger than the buffer");
  auto payload = buf.first(length);
  if (auto r = br.readFull(payload); !r) return std::unexpected(r.error());
  return Frame{hdr[0], payload};
}

bool FrameBuffered(const veltrune::BufferedReader& br) {
  auto b = br.peek();
  if (b.size() < HeaderSize) return false;
  return b.size() >= HeaderSize + ((std::size_t{b[2]} << 8) | b[3]);
}

void PutHeader(std::span<uint8_t, HeaderSize> out, uint8_t type, uint16_t length) {
  out[0] = type;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length & 0xff);
}

std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::size_t n = std::min(payload.size(), MaxPayload);
  std::vector<uint8_t> f(HeaderSize + n);
  PutHeader(std::span<uint8_t, HeaderSize>(f.data(), HeaderSize), type, static_cast<uint16_t>(n));
  std::copy_n(payload.begin(), n, f.begin() + HeaderSize);
  return f;
}

std::vector<uint8_t> BuildPing(int64_t nowMillis) {
  uint8_t p[8];
  auto u = static_cast<uint64_t>(nowMillis);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u & 0xff);
  return BuildFrame(FramePing, p);
}

std::vector<uint8_t> BuildPong(std::span<const uint8_t> pingPayload) {
  return BuildFrame(FramePong, pingPayload);
}

std::span<const uint8_t> GoodbyeFrame() {
  static constexpr char text[] = "\x04\x00\x00\x13{\"reason\":\"logout\"}";
  static_assert(sizeof(text) - 1 == 23);
  return {reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1};
}

namespace {

Expected<json> parseObject(std::span<const uint8_t> body) {
  auto j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("vtp: body is not a JSON object");
  return j;
}

// Reads the keys of one record. A key that is missing or null leaves its field at the zero
// value. A known key of another JSON type is either read as missing (tolerant) or makes the
// whole body fail (strict): a Config read that way could not be told apart from one that
// really empties a field, and applying it would, for example, delete every route.
class FieldReader {
 public:
  FieldReader(const json& obj, bool strict) : obj_(obj), strict_(strict) {}

  bool ok() const { return wrongKey_.empty(); }
  const std::string& wrongKey() const { return wrongKey_; }

  std::string text(std::string_view key) {
    const json* v = find(key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    wrong(key);
    return {};
  }

  // An integer that fits a signed 64-bit value; a fraction or a larger number is of the
  // wrong type.
  int64_t integer(std::string_view key) {
    const json* v = find(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      return v->get<int64_t>();
    }
    wrong(key);
    return 0;
  }

  bool boolean(std::string_view key) {
    const json* v = find(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    wrong(key);
    return false;
  }

  // A list of texts; null elements are skipped.
  OptionalList list(std::string_view key) {
    OptionalList l;
    const json* v = find(key);
    if (!v) return l;
    if (!v->is_array()) {
      wrong(key);
      return l;
    }
    l.present = true;
    for (const auto& e : *v) {
      if (e.is_string()) {
        l.items.push_back(e.get<std::string>());
      } else if (!e.is_null()) {
        wrong(key);
      }
    }
    if (!ok()) return {};
    return l;
  }

 private:
  // The key's value, or nullptr when it is missing or null.
  const json* find(std::string_view key) const {
    const json* v = FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void wrong(std::string_view key) {
    if (strict_ && wrongKey_.empty()) wrongKey_ = key;
  }

  const json& obj_;
  bool strict_;
  std::string wrongKey_;
};

ordered_json listJson(const OptionalList& l) {
  if (!l.present) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : l.items) a.push_back(s);
  return a;
}

// Text that is not valid UTF-8 is written with replacement characters rather than failing.
std::string dump(const ordered_json& j, int indent = -1) {
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

const json* FindKey(const json& obj, std::string_view key) { return veltrune::FindKey(obj, key); }

Expected<Config> ParseConfig(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  FieldReader r(*j, true);
  Config c;
  c.session = r.text("session");
  c.user = r.text("user");
  c.ip = r.text("ip");
  c.prefix = r.integer("prefix");
  c.gateway = r.text("gateway");
  c.dns = r.list("dns");
  c.mtu = r.integer("mtu");
  c.routes = r.list("routes");
  c.keepalive = r.integer("keepalive");
  c.timeout = r.integer("timeout");
  c.server = r.text("server");
  if (!r.ok()) return fail("vtp: Config key " + r.wrongKey() + " has the wrong JSON type");
  return c;
}

// A goodbye ends the connection and a refusal is shown whatever else their bodies hold, so
// these two read a wrong-typed key as missing.
Expected<Bye> ParseBye(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  FieldReader r(*j, false);
  return Bye{r.text("reason"), r.text("message"), r.boolean("reconnect")};
}

Expected<Error> ParseError(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  FieldReader r(*j, false);
  return Error{r.text("code"), r.text("error"), r.integer("retryAfter")};
}

std::string ToJson(const Config& c, int indent) {
  ordered_json j;
  j["session"] = c.session;
  j["user"] = c.user;
  j["ip"] = c.ip;
  j["prefix"] = c.prefix;
  j["gateway"] = c.gateway;
  j["dns"] = listJson(c.dns);
  j["mtu"] = c.mtu;
  j["routes"] = listJson(c.routes);
  j["keepalive"] = c.keepalive;
  j["timeout"] = c.timeout;
  j["server"] = c.server;
  return dump(j, indent);
}

std::string ToJson(const Bye& b) {
  ordered_json j;
  j["reason"] = b.reason;
  j["message"] = b.message;
  j["reconnect"] = b.reconnect;
  return dump(j);
}

std::string ToJson(const Error& e) {
  ordered_json j;
  j["code"] = e.code;
  j["error"] = e.error;
  if (e.retryAfter != 0) j["retryAfter"] = e.retryAfter;
  return dump(j);
}

}  // namespace vtp
