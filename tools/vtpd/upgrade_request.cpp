/*
 * Turns the start of a client's stream into a checked request. readUpgradeRequest reads line by
 * line, appending each line unchanged to raw while parsing a copy without its line end, and gives
 * an error instead of a half-filled request. isTunnelUpgrade and credential work on the parsed
 * result and look fields up through header, so when a header is repeated the first one counts.
 */
#include "tools/vtpd/upgrade_request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "common/netaddr.h"

namespace vtpd {

using veltrune::fail;

namespace {

constexpr std::size_t maxLine = 8192;
constexpr int maxHeaders = 100;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 127
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes off one "\n" and then one "\r", in that order, so both "\r\n" and a bare "\n" end a line.
std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Standard Base64 with padding; nullopt when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // "YTo=" decodes to 3 bytes with one "=", so 2 remain: "a:". Without the cut a password would
  // end in zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

bool UpgradeRequest::isTunnelUpgrade() const {
  auto upgrade = header("Upgrade");
  return method == "GET" && target == "/connect/v1/tunnel" && version == "HTTP/1.1" && upgrade &&
         equalFold(*upgrade, "veltrune/1");
}

Credential UpgradeRequest::credential() const {
  Credential c;
  auto auth = header("Authorization");
  if (!auth) return c;
  std::string_view v = *auth;
  auto space = v.find(' ');
  if (space == std::string_view::npos) return c;
  auto scheme = v.substr(0, space);
  auto value = veltrune::trimSpace(v.substr(space + 1));
  if (equalFold(scheme, "Bearer") && !value.empty()) {
    c.kind = Credential::Bearer;
    c.token = value;
  } else if (equalFold(scheme, "Basic")) {
    auto decoded = decodeBase64(value);
    if (!decoded) return c;
    // The first colon splits, so "a:b:c" gives user "a" and password "b:c".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return c;
    c.kind = Credential::Basic;
    c.user = decoded->substr(0, colon);
    c.password = decoded->substr(colon + 1);
  }
  return c;
}

veltrune::Expected<UpgradeRequest> readUpgradeRequest(veltrune::BufferedReader& br) {
  UpgradeRequest req;
  auto first = br.readLine(maxLine);
  if (!first) return std::unexpected(first.error());
  req.raw = *first;
  std::string_view line = stripLineEnd(*first);
  auto sp1 = line.find(' ');
  // With no first space, sp2 becomes npos too, and the test below refuses the line before any
  // substr uses sp1.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail("bad request line");
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);

  for (int i = 0;; ++i) {
    // Passes 0 to 100 may read a line, which leaves room for 100 headers and the empty line that
    // ends them.
    if (i > maxHeaders) return fail("too many header lines");
    auto next = br.readLine(maxLine);
    if (!next) return std::unexpected(next.error());
    req.raw += *next;
    std::string_view h = stripLineEnd(*next);
    if (h.empty()) return req;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return fail("bad header line");
    req.headers.emplace_back(std::string(veltrune::trimSpace(h.substr(0, colon))),
                             std::string(veltrune::trimSpace(h.substr(colon + 1))));
  }
}

}  // namespace vtpd
