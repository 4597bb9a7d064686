/*
 * Keeps the prefix with its host bits cleared, so the gateway and each client address are simply
 * the network address plus an offset.
 */
#include "tools/vtpd/address_pool.h"

namespace vtpd {

veltrune::Expected<AddressPool> AddressPool::create(std::string_view cidr) {
  auto p = veltrune::Prefix::parse(cidr);
  if (!p || !p->addr().is4() || p->len() < 1 || p->len() > 30) {
    return veltrune::fail("pool " + std::string(cidr) + ": need an IPv4 prefix of length 1 to 30");
  }
  return AddressPool(p->masked());
}

std::string AddressPool::gateway() const {
  return veltrune::IPAddr::v4(prefix_.addr().v4Bits() + 1).text();
}

std::string AddressPool::next() {
  // Hosts are 2 .. size-2: neither the network, the gateway nor the broadcast address.
  uint32_t size = uint32_t{1} << (32 - prefix_.len());
  // offset_ starts at 1, so the first address is number 2; a /30 has size 4 and gives 2 every
  // time.
  ++offset_;
  if (offset_ > size - 2) offset_ = 2;
  return veltrune::IPAddr::v4(prefix_.addr().v4Bits() + offset_).text();
}

}  // namespace vtpd
