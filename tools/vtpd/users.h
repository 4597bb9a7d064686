// The accounts the server accepts: a file of "user:password" lines (blank lines and lines
// starting with # are skipped; the password is everything after the first colon).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vtpd {

class Users {
 public:
  static veltrune::Expected<Users> load(const std::string& path);
  // True when the user exists and the password matches (compared in constant time).
  bool check(std::string_view user, std::string_view password) const;
  std::size_t size() const { return passwords_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> passwords_;
};

}  // namespace vtpd
