// The Veltrune tunnel protocol, shared by the client and the server.
//
// After the HTTP upgrade, both directions of the TLS stream carry frames: a 4-byte header
// (type, reserved 0, big-endian 16-bit payload length) followed by the payload. Control
// frames carry the JSON records below.
//
//   std::vector<uint8_t> payload(vtp::MaxPayload);
//   auto f = vtp::ReadFrame(br, payload);     // f->type, f->payload (a view into payload)
//   auto cfg = vtp::ParseConfig(f->payload);
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bufio.h"
#include "common/error.h"

namespace vtp {

using veltrune::Expected;

enum FrameType : uint8_t {
  FrameData = 0,
  FrameConfig = 1,
  FramePing = 2,
  FramePong = 3,
  FrameBye = 4,
};

inline constexpr std::size_t HeaderSize = 4;
inline constexpr std::size_t MaxPayload = 65535;
inline constexpr std::size_t MaxFrame = HeaderSize + MaxPayload;

struct Frame {
  uint8_t type;
  std::span<const uint8_t> payload;  // the first length bytes of the caller's buffer
};

// Reads exactly one frame into buf (which holds at least 65535 bytes). Errors: Eof when the
// stream ends before the first header byte or before the first byte of a non-empty payload;
// UnexpectedEof after part of either; "vtp: bad frame header" when the reserved byte is not 0
// (only the header is consumed then); other read errors as the stream gave them.
Expected<Frame> ReadFrame(veltrune::BufferedReader& br, std::span<uint8_t> buf);

// Whether br already holds a whole frame, so that ReadFrame will not wait for the stream.
bool FrameBuffered(const veltrune::BufferedReader& br);

// Writes the 4-byte header for a frame of the given type and payload length into out.
void PutHeader(std::span<uint8_t, HeaderSize> out, uint8_t type, uint16_t length);

// A whole frame: header then payload (a payload over 65535 bytes is cut to that length).
std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> payload);
// A client ping: 8 bytes of nowMillis (ms since the Unix epoch), big-endian signed.
std::vector<uint8_t> BuildPing(int64_t nowMillis);
// The answer to a ping: type 3 with the same payload.
std::vector<uint8_t> BuildPong(std::span<const uint8_t> pingPayload);
// The client's goodbye: always the same 23 bytes, {"reason":"logout"}.
std::span<const uint8_t> GoodbyeFrame();

// A list key of a record remembers whether it was absent/null or a list, because the probe
// prints null and [] differently.
struct OptionalList {
  bool present = false;  // false: missing or null
  std::vector<std::string> items;
};

struct Config {
  std::string session;
  std::string user;
  std::string ip;
  int64_t prefix = 0;
  std::string gateway;
  OptionalList dns;
  int64_t mtu = 0;
  OptionalList routes;
  int64_t keepalive = 0;
  int64_t timeout = 0;
  std::string server;
};

struct Bye {
  std::string reason;
  std::string message;
  bool reconnect = false;
};

// The body of a refused upgrade request.
struct Error {
  std::string code;
  std::string error;
  int64_t retryAfter = 0;
};

// Reading: unknown keys are ignored; a missing or null key leaves its field at the zero value.
// A body that is not a JSON object is an error. A known key of the wrong JSON type (an
// integer with a fraction or beyond 64 bits counts as one, so does a list element that is
// neither a text nor null) makes a Config an error; in a Bye or an Error it counts as missing.
Expected<Config> ParseConfig(std::span<const uint8_t> body);
Expected<Bye> ParseBye(std::span<const uint8_t> body);
Expected<Error> ParseError(std::span<const uint8_t> body);

// Writing: every key, in the order of the record; retryAfter only when not 0. A list that was
// absent is written as null.
std::string ToJson(const Config& c, int indent = -1);
std::string ToJson(const Bye& b);
std::string ToJson(const Error& e);

// The project's key lookup for JSON objects (common/json_key.h) under the protocol's name:
// the exact key first, then the first key that matches it ignoring letter case.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

}  // namespace vtp
