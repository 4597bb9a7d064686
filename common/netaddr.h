// IP addresses and prefixes in the forms the service reads and prints.
//
//   auto a = IPAddr::parse("10.8.0.6");          // dotted decimal or IPv6 text
//   auto p = Prefix::parse("10.1.2.3/8");        // p->masked().text() == "10.0.0.0/8"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrune {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr v4(uint32_t hostOrder);
  static IPAddr v6(const std::array<uint8_t, 16>& bytes);
  // Dotted-decimal IPv4 or textual IPv6 (no zone, no brackets), the whole text; nullopt
  // otherwise (also for a text with a NUL inside).
  static std::optional<IPAddr> parse(std::string_view s);

  bool isValid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The plain IPv4 form of an IPv4 or IPv4-mapped address.
  std::optional<IPAddr> unmap() const;
  uint32_t v4Bits() const;  // host order; only for is4()
  const std::array<uint8_t, 16>& bytes() const { return b_; }  // IPv4 in the last 4 bytes
  int bitLen() const { return bits_; }
  std::string text() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr addr, int len) : addr_(addr), len_(len) {}
  // CIDR notation "addr/len" with len within the address's bit length; nullopt otherwise.
  static std::optional<Prefix> parse(std::string_view s);

  const IPAddr& addr() const { return addr_; }
  int len() const { return len_; }
  // The same prefix with the host bits cleared.
  Prefix masked() const;
  bool contains(const IPAddr& a) const;
  std::string text() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  IPAddr addr_;
  int len_ = 0;
};

// Trims ASCII white space from both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace veltrune
