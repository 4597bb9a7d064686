/*
 * Loads accounts into a map in memory and checks logins against it. One malformed line fails the
 * whole load, so no partial list is returned.
 */
#include "tools/vtpd/users.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vtpd {

veltrune::Expected<Users> Users::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return veltrune::fail(path + ": " + std::strerror(errno));
  Users u;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return veltrune::fail(path + ": expected user:password, got a line without a colon");
    }
    // A name listed twice keeps its last password; "user:" stores an empty one.
    u.passwords_[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return u;
}

bool Users::check(std::string_view user, std::string_view password) const {
  auto it = passwords_.find(user);
  if (it == passwords_.end()) return false;
  const std::string& want = it->second;
  // Sizes must match first, because CRYPTO_memcmp reads want.size() bytes from both buffers.
  return want.size() == password.size() &&
         CRYPTO_memcmp(want.data(), password.data(), want.size()) == 0;
}

}  // namespace vtpd
