// Client addresses for sessions: the hosts of a prefix from its second address on (the first is
// the gateway), handed out in turn and starting over when the prefix is used up.
#pragma once

#include <string>

#include "common/error.h"
#include "common/netaddr.h"

namespace vtpd {

class AddressPool {
 public:
  // An IPv4 prefix of length 1 to 30.
  static veltrune::Expected<AddressPool> create(std::string_view cidr);

  std::string gateway() const;
  int prefixLen() const { return prefix_.len(); }
  std::string next();

 private:
  explicit AddressPool(veltrune::Prefix p) : prefix_(p) {}
  veltrune::Prefix prefix_;
  uint32_t offset_ = 1;
};

}  // namespace vtpd
