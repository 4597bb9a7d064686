#include "vtp/vtp.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"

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

std::string getString(const json& obj, std::string_view key) {
  auto* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t getInt(const json& obj, std::string_view key) {
  auto* v = FindKey(obj, key);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

bool getBool(const json& obj, std::string_view key) {
  auto* v = FindKey(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A list that is not an array counts as absent; elements that are not strings are skipped.
OptionalList getList(const json& obj, std::string_view key) {
  OptionalList l;
  auto* v = FindKey(obj, key);
  if (!v || !v->is_array()) return l;
  l.present = true;
  for (const auto& e : *v) {
    if (e.is_string()) l.items.push_back(e.get<std::string>());
  }
  return l;
}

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

const json* FindKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (veltrune::equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Expected<Config> ParseConfig(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  Config c;
  c.session = getString(*j, "session");
  c.user = getString(*j, "user");
  c.ip = getString(*j, "ip");
  c.prefix = getInt(*j, "prefix");
  c.gateway = getString(*j, "gateway");
  c.dns = getList(*j, "dns");
  c.mtu = getInt(*j, "mtu");
  c.routes = getList(*j, "routes");
  c.keepalive = getInt(*j, "keepalive");
  c.timeout = getInt(*j, "timeout");
  c.server = getString(*j, "server");
  return c;
}

Expected<Bye> ParseBye(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  return Bye{getString(*j, "reason"), getString(*j, "message"), getBool(*j, "reconnect")};
}

Expected<Error> ParseError(std::span<const uint8_t> body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  return Error{getString(*j, "code"), getString(*j, "error"), getInt(*j, "retryAfter")};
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
