// Takes the text values of one key out of a JSON object before a JSON parser sees them.
// nlohmann's lexer keeps the raw characters of every token in a buffer of its own, and a parse
// error's message repeats the token; both are freed without being wiped and no caller can reach
// them. A secret the parser never sees leaves no copy there.
//
//   std::vector<char> text(line.begin(), line.end());  // a copy the caller wipes
//   JsonSecret password(text, "password");            // its values are blanks in text now
//   json j = json::parse(text.begin(), text.end(), nullptr, false);
//   if (j.is_discarded() || !password.valid()) return fail("bad request");
//   if (const json* v = FindKey(j, "password"); v && v->is_string())
//     if (auto s = password.chosen()) use(*s);       // the value FindKey picked, as sent
//
// Only the values of the object at the top level are taken, under every key that matches key
// regardless of letter case. The decoded values live in one buffer of ours, wiped when the
// object goes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrune {

class JsonSecret {
 public:
  // Decodes every such value of text and overwrites its characters (between the quotes, or to
  // the end of text when the closing quote is missing) with blanks.
  JsonSecret(std::span<char> text, std::string_view key);
  ~JsonSecret();
  JsonSecret(const JsonSecret&) = delete;
  JsonSecret& operator=(const JsonSecret&) = delete;

  // False when a value taken out was not a valid JSON text (a bad escape, invalid UTF-8, a
  // control character, no closing quote): the parser, which saw only blanks there, took it.
  // False too when text holds a NUL byte outside a text value: JSON has no place for one, and
  // nlohmann's lexer takes it for the end of the input, so the parser would read less of text
  // than this scan did (a value taken from past the NUL, or a bad one there, would disagree
  // with what the parser saw).
  bool valid() const { return valid_; }

  // The value that FindKey(parsed text, key) finds, when that one is a text taken out; nullopt
  // when it is not a text or there is no such key.
  std::optional<std::string_view> chosen() const;

 private:
  void take(std::span<char> text, std::size_t begin, std::size_t end, const std::string& name);

  std::string key_;
  // The decoded values one after the other. Reserved once to the size of the text (a value
  // never decodes to more bytes than it was sent with), so it is never reallocated.
  std::vector<char> values_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and size in values_
  // Each spelling of the key seen: the index of its last value in spans_, or null for a value
  // that is not a text. FindKey picks from it the way it picks from the parsed object.
  nlohmann::json keys_ = nlohmann::json::object();
  bool valid_ = true;
};

}  // namespace veltrune
