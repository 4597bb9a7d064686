// The app's status record from any reply text, read as the service client reads it: never a
// crash, and a value of the right type and in range comes through unchanged while any other
// keeps the default or is clamped (integers are compared against a wide reference).
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_key.h"
#include "tests/fuzz/fuzz_check.h"
#include "tray/service/ui_status.h"

namespace {

using nlohmann::json;

std::string expectedText(const json& obj, std::string_view key) {
  const json* v = veltrune::FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The integer a key should give, clamped to T, when the value is a JSON integer or boolean;
// nullopt when it is something else (a fraction is left to the record).
template <class T>
std::optional<T> expectedInt(const json& obj, std::string_view key) {
  const json* v = veltrune::FindKey(obj, key);
  if (!v || v->is_null() || v->is_string() || v->is_object() || v->is_array()) return T{0};
  __int128 wide;
  if (v->is_boolean()) {
    wide = v->get<bool>() ? 1 : 0;
  } else if (v->is_number_unsigned()) {
    wide = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    wide = v->get<int64_t>();
  } else {
    return std::nullopt;
  }
  using Limits = std::numeric_limits<T>;
  if (wide < static_cast<__int128>(Limits::min())) return Limits::min();
  if (wide > static_cast<__int128>(Limits::max())) return Limits::max();
  return static_cast<T>(wide);
}

template <class T>
void checkInt(const json& obj, std::string_view key, T got) {
  if (auto want = expectedInt<T>(obj, key)) FUZZ_CHECK(got == *want, std::string(key).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  json reply = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  veltrune::tray::UiStatus st(reply);
  FUZZ_CHECK(st.service, "a reply means the service answered");
  checkInt<int>(reply, "stateCode", st.state);
  checkInt<int64_t>(reply, "since", st.since);
  checkInt<uint64_t>(reply, "rx", st.rx);
  checkInt<uint64_t>(reply, "tx", st.tx);
  FUZZ_CHECK(st.user == expectedText(reply, "user"), "user");
  FUZZ_CHECK(st.ip == expectedText(reply, "ip"), "ip");
  FUZZ_CHECK(st.message == expectedText(reply, "message"), "message");

  const json* upd = veltrune::FindKey(reply, "update");
  if (upd && upd->is_object()) {
    checkInt<int64_t>(*upd, "checked", st.updChecked);
    FUZZ_CHECK(st.updVersion == expectedText(*upd, "version"), "update version");
  } else {
    FUZZ_CHECK(!st.updReady && st.updVersion.empty() && st.updChecked == 0, "no update offer");
  }
  return 0;
}
