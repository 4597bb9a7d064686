#include "service/update/manifest.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "vtp/vtp.h"

namespace veltrune {
namespace {

// A string value, or "" for a missing or null key; nullopt for any other JSON type.
std::optional<std::string> text(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = vtp::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The version becomes part of a file name and of the installer's command line, so it is held
// to what it means: digits and dots, beginning with a digit, optionally followed by a suffix
// of letters, digits, '.', '-', '_' ("1.0.1", "1.2.0-beta1").
bool goodVersion(const std::string& v) {
  if (v.empty() || v.size() > 64 || !isDigit(v[0])) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// A plain file name for the URL: no folders, no blanks, controls, or URL syntax.
bool goodFile(const std::string& f, const std::string& suffix) {
  if (f.size() <= suffix.size() || !f.ends_with(suffix) || f[0] == '.') return false;
  return std::none_of(f.begin(), f.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%';
  });
}

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Expected<VersionManifest> parseManifest(std::string_view body, const std::string& packageSuffix) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto version = text(doc, "version");
  auto file = text(doc, "file");
  auto sha = text(doc, "sha256");
  auto notes = text(doc, "notes");
  if (!version || !file || !sha || !notes) return fail("a value is not a string");
  std::string digest = *sha;
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!goodVersion(*version)) return fail("bad version");
  if (!goodFile(*file, packageSuffix)) return fail("bad file");
  if (!isHex64(digest)) return fail("bad sha256");
  return VersionManifest{.version = *version, .file = *file, .sha256 = digest, .notes = *notes};
}

}  // namespace veltrune
