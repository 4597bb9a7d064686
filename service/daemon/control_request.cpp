#include "service/daemon/control_request.h"

#include <array>
#include <nlohmann/json.hpp>

#include "common/json_secret.h"
#include "common/scope_exit.h"
#include "common/secure_wipe.h"
#include "vtp/vtp.h"

namespace veltrune {
namespace {

using nlohmann::json;

// Reads a JSON value as nlohmann's event parser delivers it and keeps only the top level: an
// object becomes a flat object whose values are the texts and nulls as sent, and a placeholder
// (false) for any other kind of value. Text values reach us in the parser's own scratch text;
// we wipe the bytes each one used at once (only those: wiping the whole scratch text per value
// would cost the input's size times the number of values), and the whole scratch text once when
// the input ends or fails. Growing it once, to the size of the whole input, means it is never
// reallocated later, so no released copy of a text is left behind either.
class TopLevelReader {
 public:
  explicit TopLevelReader(std::size_t inputSize) : inputSize_(inputSize) {}

  enum class Kind { None, Object, Null, Other };
  Kind kind = Kind::None;
  json fields = json::object();

  bool null() { return value(json(nullptr)); }
  bool boolean(bool) { return value(json(false)); }
  bool number_integer(json::number_integer_t) { return value(json(false)); }
  bool number_unsigned(json::number_unsigned_t) { return value(json(false)); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(json(false)); }
  bool binary(json::binary_t&) { return value(json(false)); }

  bool string(json::string_t& scratch) {
    growOnce(scratch);
    bool ok = depth_ == 1 ? value(json(scratch)) : value(json(false));
    wipeUsed(scratch);
    return ok;
  }

  bool key(json::string_t& scratch) {
    growOnce(scratch);
    if (depth_ == 1) key_ = scratch;
    wipeUsed(scratch);
    return true;
  }

  bool start_object(std::size_t) {
    if (depth_ == 0) kind = Kind::Object;
    if (depth_ == 1) (void)value(json(false));
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 0) wipeScratch();
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) kind = Kind::Other;
    if (depth_ == 1) (void)value(json(false));
    ++depth_;
    return true;
  }
  bool end_array() {
    if (--depth_ == 0) wipeScratch();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    wipeScratch();
    return false;
  }

  // Zeros every text kept.
  void wipeAll() {
    for (auto& [name, v] : fields.items()) {
      if (v.is_string()) secureWipe(v.get_ref<std::string&>());
    }
  }

 private:
  bool value(json v) {
    if (depth_ == 0) {
      kind = v.is_null() ? Kind::Null : Kind::Other;
    } else if (depth_ == 1) {
      // A repeated key keeps its last value, as the library's own reader does.
      json& slot = fields[key_];
      if (slot.is_string()) secureWipe(slot.get_ref<std::string&>());
      slot = std::move(v);
    }
    return true;
  }

  void growOnce(json::string_t& scratch) {
    if (scratch_) return;
    scratch.reserve(inputSize_);
    scratch_ = &scratch;
  }

  // Bytes past the size were wiped with the value that used them (the scratch text is never
  // reallocated once grown), or hold only a number.
  static void wipeUsed(json::string_t& scratch) {
    secureWipe(scratch.data(), scratch.size());
    scratch.clear();
  }

  // The last value ended or the input failed, while the parser (and its scratch text) is still
  // there. A failure may come in the middle of a text, after a later value, or twice.
  void wipeScratch() {
    if (scratch_) secureWipe(*scratch_);
  }

  std::size_t inputSize_;
  json::string_t* scratch_ = nullptr;  // the parser's, known from the first text on
  int depth_ = 0;
  std::string key_;
};

}  // namespace

ControlRequest::~ControlRequest() { secureWipe(password); }

std::optional<ControlRequest> parseControlRequest(std::span<const char> line) {
  // The parser reads a copy in which the passwords are blanks: it keeps copies of what it reads
  // that we cannot wipe.
  std::vector<char> text(line.begin(), line.end());
  ScopeExit wipeText([&] { secureWipe(text); });
  JsonSecret passwords(text, "password");

  TopLevelReader reader(text.size());
  bool parsed = json::sax_parse(text.data(), text.data() + text.size(), &reader);
  struct WipeOnReturn {
    TopLevelReader& r;
    ~WipeOnReturn() { r.wipeAll(); }
  } wipeFields{reader};

  if (!parsed || !passwords.valid()) return std::nullopt;
  if (reader.kind == TopLevelReader::Kind::Null) return ControlRequest{};
  if (reader.kind != TopLevelReader::Kind::Object) return std::nullopt;

  ControlRequest req;
  const std::array<std::pair<const char*, std::string*>, 4> keys = {{
      {"cmd", &req.cmd},
      {"ui", &req.ui},
      {"server", &req.server},
      {"user", &req.user},
  }};
  for (const auto& [name, field] : keys) {
    const json* v = vtp::FindKey(reader.fields, name);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get_ref<const std::string&>();
  }
  if (const json* v = vtp::FindKey(reader.fields, "password"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    // The parser saw blanks; the password is the one taken out of that very value.
    std::optional<std::string_view> password = passwords.chosen();
    if (!password) return std::nullopt;
    req.password.assign(password->begin(), password->end());
  }
  return req;
}

}  // namespace veltrune
