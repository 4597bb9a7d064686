/*
 * Turns a JSON status reply into a flat UiStatus record. The constructor reads its fields through
 * str, num and flag, which fall back to an empty string, 0 or false, so a partial reply still
 * gives a complete record.
 */
#include "tray/service/ui_status.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/json_key.h"

namespace veltrune::tray {
namespace {

using nlohmann::json;

// A text value, or "" for a missing key or a value of another type.
std::string str(const json& obj, std::string_view key) {
  const json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number or boolean as T, clamped to T's range; 0 for anything else.
template <class T>
T num(const json& obj, std::string_view key) {
  using Limits = std::numeric_limits<T>;
  const json* v = FindKey(obj, key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (!v->is_number()) return 0;
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v->get<double>());
  } else {
    // Tested before is_number_integer, which is also true for unsigned values. As an int,
    // 3000000000 becomes 2147483647.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(Limits::max()) ? Limits::max() : static_cast<T>(u);
    }
    if (v->is_number_integer()) {
      auto i = v->get<int64_t>();
      // With T as uint64_t the minimum is 0, so -5 becomes 0. Values from 0 up are compared
      // unsigned, because the uint64_t maximum does not fit int64_t.
      if (i < 0) return i < static_cast<int64_t>(Limits::min()) ? Limits::min() : static_cast<T>(i);
      return static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max()) ? Limits::max()
                                                                             : static_cast<T>(i);
    }
    // Whole-range doubles compare exactly against these limits in long double.
    auto d = static_cast<long double>(v->get<double>());
    // Limits come first, since casting an out-of-range double to an integer is undefined; 2.9
    // becomes 2.
    if (d <= static_cast<long double>(Limits::min())) return Limits::min();
    if (d >= static_cast<long double>(Limits::max())) return Limits::max();
    return static_cast<T>(d);
  }
}

// Read as double so that 0.5 counts as true instead of being cut to 0.
bool flag(const json& obj, std::string_view key) { return num<double>(obj, key) != 0; }

}  // namespace

UiStatus::UiStatus(const json& reply) {
  state = num<int>(reply, "stateCode");
  since = num<int64_t>(reply, "since");
  rx = num<uint64_t>(reply, "rx");
  tx = num<uint64_t>(reply, "tx");
  user = str(reply, "user");
  ip = str(reply, "ip");
  server = str(reply, "server");
  message = str(reply, "message");
  mode = str(reply, "mode");

  // Stands in for a missing or mistyped "update", so the readers below yield their defaults.
  static const json noUpdate = json::object();
  const json* found = FindKey(reply, "update");
  const json& upd = found && found->is_object() ? *found : noUpdate;
  updReady = flag(upd, "ready");
  updChecking = flag(upd, "checking");
  updInstalling = flag(upd, "installing");
  updVersion = str(upd, "version");
  updLatest = str(upd, "latest");
  updError = str(upd, "error");
  updChecked = num<int64_t>(upd, "checked");
  service = true;
}

}  // namespace veltrune::tray
