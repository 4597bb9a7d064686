/*
 * Converts IP addresses and CIDR prefixes from and to text and does the bit work on them. An
 * address is 16 bytes plus a bit count that tells the family, and IPv4 leaves its first twelve
 * bytes zero, so the defaulted comparisons can look at whole objects. Prefix builds on IPAddr: its
 * parse hands the part before the slash to IPAddr::parse, and contains compares masked prefixes.
 */
#include "common/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace veltrune {

// For example 0x0A080006 becomes 10.8.0.6.
IPAddr IPAddr::v4(uint32_t hostOrder) {
  IPAddr a;
  a.bits_ = 32;
  a.b_[12] = static_cast<uint8_t>(hostOrder >> 24);
  a.b_[13] = static_cast<uint8_t>(hostOrder >> 16);
  a.b_[14] = static_cast<uint8_t>(hostOrder >> 8);
  a.b_[15] = static_cast<uint8_t>(hostOrder);
  return a;
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& bytes) {
  IPAddr a;
  a.bits_ = 128;
  a.b_ = bytes;
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view s) {
  // inet_pton reads up to the first NUL: a text with one inside would pass on what precedes
  // it while the whole text travels on.
  if (s.empty() || s.size() > 45 || s.find('\0') != std::string_view::npos) return std::nullopt;
  // One byte larger than the longest text let through, so the copy keeps the closing NUL that
  // inet_pton needs.
  char text[46] = {};
  std::memcpy(text, s.data(), s.size());
  in_addr a4{};
  if (inet_pton(AF_INET, text, &a4) == 1) return v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), a6.s6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

bool IPAddr::is4In6() const {
  if (!is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

std::optional<IPAddr> IPAddr::unmap() const {
  if (is4()) return *this;
  if (is4In6()) {
    return v4(uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | b_[15]);
  }
  return std::nullopt;
}

uint32_t IPAddr::v4Bits() const {
  return uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | b_[15];
}

std::string IPAddr::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (is4()) {
    in_addr a{};
    a.s_addr = htonl(v4Bits());
    inet_ntop(AF_INET, &a, out, sizeof out);
  } else if (is6()) {
    in6_addr a{};
    std::memcpy(a.s6_addr, b_.data(), 16);
    inet_ntop(AF_INET6, &a, out, sizeof out);
  } else {
    return "invalid IP";
  }
  return out;
}

std::optional<Prefix> Prefix::parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::parse(s.substr(0, slash));
  if (!addr) return std::nullopt;
  auto lenText = s.substr(slash + 1);
  // Three digits are enough for 128. Leading zeros pass, so "/08" reads as 8.
  if (lenText.empty() || lenText.size() > 3) return std::nullopt;
  int len = -1;
  auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  // from_chars stops at the first character that is not a digit, so "8x" is caught by comparing
  // end. It does accept a minus sign, which the range check below refuses.
  if (ec != std::errc() || end != lenText.data() + lenText.size()) return std::nullopt;
  if (len < 0 || len > addr->bitLen()) return std::nullopt;
  return Prefix(*addr, len);
}

Prefix Prefix::masked() const {
  auto b = addr_.bytes();
  int first = addr_.is4() ? 96 : 0;  // IPv4 lives in the last 32 bits
  for (int bit = first + len_; bit < 128; ++bit) {
    b[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  IPAddr a = addr_.is4() ? IPAddr::v4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 |
                                      uint32_t(b[14]) << 8 | b[15])
                         : IPAddr::v6(b);
  return Prefix(a, len_);
}

bool Prefix::contains(const IPAddr& a) const {
  // Families never match each other: an IPv4-mapped address is outside every IPv4 prefix until the
  // caller unmaps it.
  if (a.bitLen() != addr_.bitLen()) return false;
  return Prefix(a, len_).masked() == masked();
}

std::string Prefix::text() const { return addr_.text() + "/" + std::to_string(len_); }

// The result is a view into the caller's text, not a copy.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace veltrune
