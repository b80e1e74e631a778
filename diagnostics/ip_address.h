// `kvn::net_diag::ip_address`: the address record every network test shares, with
// its two text forms and the address-text parser used for the DNS server list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::net_diag {

inline constexpr std::uint16_t family_none = 0;
inline constexpr std::uint16_t family_ipv4 = 2;   // AF_INET
inline constexpr std::uint16_t family_ipv6 = 23;  // Windows' AF_INET6

struct ip_address {
  std::uint16_t family = family_none;
  // Network order; an IPv4 address fills the first four.
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const ip_address&, const ip_address&) = default;
};

ip_address make_ipv4(const std::uint8_t (&bytes)[4]);
ip_address make_ipv6(const std::uint8_t (&bytes)[16]);

// Dotted decimal for IPv4; for IPv6 lowercase groups with the longest run of zero
// groups (the first of equal runs, a single group included) as "::" and the
// IPv4-mapped form "::ffff:a.b.c.d"; empty for any other family.
std::string to_text(const ip_address& address);
std::wstring to_wtext(const ip_address& address);

// Parses an address text the way inet_net_pton does: surrounding blanks are
// skipped and a "/bits" suffix is accepted and ignored. IPv4 takes one to four
// dotted decimal parts (missing ones are zero) or "0x" and hexadecimal digits.
// Empty when the text is no address of that family.
std::optional<ip_address> parse_ipv4(std::string_view text);
std::optional<ip_address> parse_ipv6(std::string_view text);
// IPv4, else IPv6, else family 0 with zero bytes.
ip_address parse_address(std::string_view text);

}  // namespace kvn::net_diag
