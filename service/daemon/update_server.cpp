#include "service/daemon/update_server.h"

#include <algorithm>
#include <fstream>
#include <string_view>

#include "common/buildinfo.h"

namespace veltrune {
namespace {

// A host name never holds these; a line break in the middle (two lines) counts like a blank.
bool unfitForHost(unsigned char c) { return c == '/' || c <= ' ' || c == 0x7f; }

}  // namespace

std::string updateServer(const std::string& dataDir) {
  std::ifstream in(dataDir + "/update-server", std::ios::binary);
  if (!in) return build::defaultServer;
  // A host name is short; a file larger than this does not hold one.
  constexpr std::size_t limit = 4096;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return build::defaultServer;

  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return build::defaultServer;
  auto last = text.find_last_not_of(blanks);
  std::string host = text.substr(first, last - first + 1);
  if (std::any_of(host.begin(), host.end(), [](char c) { return unfitForHost(c); })) {
    return build::defaultServer;
  }
  return host;
}

}  // namespace veltrune
