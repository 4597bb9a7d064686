/*
 * Scans a JSON text once by hand, tracking just enough structure to tell the keys and values of
 * the top-level object apart. The constructor drives the scan and hands the text value of a
 * matching key to take, which decodes it into values_, blanks it in the caller's buffer and
 * records its place in spans_ and keys_. Later, chosen runs FindKey over keys_ to learn which of
 * the values counts. The scan does not check the grammar: the caller still has to parse the
 * blanked text and ask valid().
 */
#include "common/json_secret.h"

#include <algorithm>

#include "common/json_key.h"
#include "common/secure_wipe.h"
#include "common/text.h"

namespace veltrune {
namespace {

// The index of the quote that closes the text whose characters begin at i, or text.size()
// when there is none.
std::size_t textEnd(std::span<const char> text, std::size_t i) {
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // A backslash as the last character makes i step one past the end, so the result is capped.
  return std::min(i, text.size());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at raw[i] as a number, or -1.
long hex4(std::span<const char> raw, std::size_t i) {
  if (i + 4 > raw.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hexDigit(raw[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

template <class Out>
void putUtf8(long cp, Out& out) {
  auto put = [&](long b) { out(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    // For example U+00E9: 0xE9 >> 6 is 3, which gives 0xC3, and 0xE9 & 0x3F is 0x29, which gives
    // 0xA9.
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// How many bytes the UTF-8 sequence at raw[i] takes when it is valid (RFC 3629, as the parser
// checks it), else 0.
std::size_t utf8Length(std::span<const char> raw, std::size_t i) {
  // Past the end reads as 0, which no range below accepts, so a sequence cut short counts as
  // invalid.
  auto byte = [&](std::size_t k) {
    return k < raw.size() ? static_cast<unsigned char>(raw[k]) : 0;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = byte(i);
  if (in(b0, 0x20, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(i + 1), 0x80, 0xBF) ? 2 : 0;
  auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (!in(byte(k), 0x80, 0xBF)) return false;
    }
    return true;
  };
  if (in(b0, 0xE0, 0xEF)) {
    // The second byte has a narrower range after 0xE0, to refuse overlong forms, and after 0xED,
    // to refuse the surrogates U+D800 to U+DFFF.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(i + 1), lo, hi) && tail(i + 2, i + 3) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    // In the same way 0xF0 refuses overlong forms and 0xF4 refuses what lies above U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(i + 1), lo, hi) && tail(i + 2, i + 4) ? 4 : 0;
  }
  return 0;
}

// Decodes the characters of a JSON text (without its quotes) by the rules the parser keeps,
// handing each byte to out; false when they are not a valid JSON text.
template <class Out>
bool decodeText(std::span<const char> raw, Out&& out) {
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      std::size_t n = utf8Length(raw, i);
      if (n == 0) return false;
      for (std::size_t k = i; k < i + n; ++k) out(raw[k]);
      i += n;
      continue;
    }
    if (i + 1 >= raw.size()) return false;
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out(e);
        continue;
      case 'b':
        out('\b');
        continue;
      case 'f':
        out('\f');
        continue;
      case 'n':
        out('\n');
        continue;
      case 'r':
        out('\r');
        continue;
      case 't':
        out('\t');
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    long cp = hex4(raw, i);
    i += 4;
    // Refuses bad hex digits (-1) and a low surrogate that has no high one before it.
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
      long low = hex4(raw, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    putUtf8(cp, out);
  }
  return true;
}

}  // namespace

JsonSecret::JsonSecret(std::span<char> text, std::string_view key) : key_(key) {
  // A reallocation would free the old storage with decoded secrets still in it, unwiped.
  values_.reserve(text.size());
  // Where the scan is in the object at the top level (depth 1); deeper values are skipped.
  enum class Expect { Key, Colon, Value, Comma } expect = Expect::Key;
  int depth = 0;
  bool topIsObject = false;
  std::string name;  // the key of the value that comes next, decoded
  bool matches = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool top = depth == 1 && topIsObject;
    if (c == '"') {
      const std::size_t end = textEnd(text, i + 1);
      if (top && expect == Expect::Key) {
        name.clear();
        matches = decodeText(text.subspan(i + 1, end - i - 1), [&](char b) { name += b; }) &&
                  equalFold(name, key_);
        expect = Expect::Colon;
      } else if (top && expect == Expect::Value) {
        if (matches) take(text, i + 1, end, name);
        expect = Expect::Comma;
      }
      // The loop's ++i then steps over the closing quote, so braces, colons and commas inside a
      // text never reach the switch.
      i = end;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (top && expect == Expect::Value) {
          // A null replaces the index of an earlier text under the same spelling, because the last
          // duplicate wins in the parsed object too.
          if (matches) keys_[name] = nullptr;
          expect = Expect::Comma;
        }
        if (depth == 0) {
          topIsObject = c == '{';
          expect = Expect::Key;
        }
        ++depth;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      case ':':
        if (top && expect == Expect::Colon) expect = Expect::Value;
        break;
      case ',':
        if (top) expect = Expect::Key;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '\0':  // where the parser would stop reading
        valid_ = false;
        break;
      default:  // a number or a literal
        // The first character settles it: for true, the t records the null and moves on to Comma,
        // so r, u and e change nothing.
        if (top && expect == Expect::Value) {
          if (matches) keys_[name] = nullptr;
          expect = Expect::Comma;
        }
    }
  }
}

void JsonSecret::take(std::span<char> text, std::size_t begin, std::size_t end,
                      const std::string& name) {
  const std::size_t offset = values_.size();
  const bool closed = end < text.size();
  // Decoding runs even when the closing quote is missing. Bytes decoded before a failure stay in
  // values_, where the destructor wipes them, and the span is still recorded, so a caller must
  // check valid() before using chosen().
  if (!decodeText(text.subspan(begin, end - begin), [&](char b) { values_.push_back(b); }) ||
      !closed) {
    valid_ = false;
  }
  // The quotes stay and the length does not change, so the parser still finds a text here and the
  // scan's positions remain right.
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin),
            text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  // This is the index that the span added on the next line will get.
  keys_[name] = spans_.size();
  spans_.emplace_back(offset, values_.size() - offset);
}

JsonSecret::~JsonSecret() { secureWipe(values_); }

// With key "password" and {"Password":"a","password":"b"}, keys_ maps the two spellings to 0 and
// 1; the exact one wins and the result is "b". The view points into values_, so it must not
// outlive this object.
std::optional<std::string_view> JsonSecret::chosen() const {
  const nlohmann::json* slot = FindKey(keys_, key_);
  if (!slot || !slot->is_number_unsigned()) return std::nullopt;
  const auto [offset, size] = spans_.at(slot->get<std::size_t>());
  return std::string_view(values_.data() + offset, size);
}

}  // namespace veltrune
