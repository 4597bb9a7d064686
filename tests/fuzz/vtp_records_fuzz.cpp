// The JSON records of the tunnel protocol (Config, Bye, Error) from any body: a body that parses
// is written back, and what was written parses to the same record and writes the same text
// (the compact form, and the indented one the probe prints).
#include <span>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "vtp/vtp.h"

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool same(const vtp::OptionalList& a, const vtp::OptionalList& b) {
  return a.present == b.present && a.items == b.items;
}

bool same(const vtp::Config& a, const vtp::Config& b) {
  return a.session == b.session && a.user == b.user && a.ip == b.ip && a.prefix == b.prefix &&
         a.gateway == b.gateway && same(a.dns, b.dns) && a.mtu == b.mtu &&
         same(a.routes, b.routes) && a.keepalive == b.keepalive && a.timeout == b.timeout &&
         a.server == b.server;
}

bool same(const vtp::Bye& a, const vtp::Bye& b) {
  return a.reason == b.reason && a.message == b.message && a.reconnect == b.reconnect;
}

bool same(const vtp::Error& a, const vtp::Error& b) {
  return a.code == b.code && a.error == b.error && a.retryAfter == b.retryAfter;
}

template <class Record, class Parse, class Write>
void roundTrip(std::span<const uint8_t> body, Parse parse, Write write, const char* name) {
  auto first = parse(body);
  if (!first) return;
  const std::string text = write(*first);
  auto again = parse(bytes(text));
  FUZZ_CHECK(again.has_value(), name);
  FUZZ_CHECK(same(*first, *again), name);
  FUZZ_CHECK(write(*again) == text, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> body(data, size);
  roundTrip<vtp::Config>(
      body, vtp::ParseConfig, [](const vtp::Config& c) { return vtp::ToJson(c); }, "Config");
  roundTrip<vtp::Config>(
      body, vtp::ParseConfig, [](const vtp::Config& c) { return vtp::ToJson(c, 2); },
      "Config indented");
  roundTrip<vtp::Bye>(
      body, vtp::ParseBye, [](const vtp::Bye& b) { return vtp::ToJson(b); }, "Bye");
  roundTrip<vtp::Error>(
      body, vtp::ParseError, [](const vtp::Error& e) { return vtp::ToJson(e); }, "Error");
  return 0;
}
