#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diagnostics/ip_address.h"

namespace {

using kvn::net_diag::ip_address;

ip_address v6_from_hex(const std::string& hex) {
  ip_address address;
  address.family = kvn::net_diag::family_ipv6;
  for (std::size_t i = 0; i < 16; ++i) address.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return address;
}

TEST(IpAddressText, Ipv6GroupsAndZeroRuns) {
  // Python's ipaddress gives the same texts, except that it leaves a single zero
  // group alone and writes ::ffff:c0a8:1 for the mapped address.
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"20010db8000000010001000100010001", "2001:db8::1:1:1:1:1"},
      {"00010000000000020000000000000003", "1:0:0:2::3"},
      {"00010000000000020002000000000003", "1::2:2:0:0:3"},
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"00000000000000000000ffffc0a80001", "::ffff:192.168.0.1"},
      {"00000000000000000000000001020304", "::102:304"},
      {"fe800000000000000001000000000001", "fe80::1:0:0:1"},
      {"20010db800000000000000000000abcd", "2001:db8::abcd"},
      {"00010000000000000000000000000000", "1::"},
      {"00010002000300040005000600070000", "1:2:3:4:5:6:7::"},
      {"00000001000200030004000500060007", "::1:2:3:4:5:6:7"},
      {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(v6_from_hex(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(to_wtext(v6_from_hex(c.bytes)), std::wstring(c.text, c.text + std::strlen(c.text))) << c.bytes;
  }
}

TEST(IpAddressText, Ipv4AndOtherFamilies) {
  const std::uint8_t bytes[4] = {192, 168, 0, 1};
  EXPECT_EQ(to_text(kvn::net_diag::make_ipv4(bytes)), "192.168.0.1");
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(to_text(kvn::net_diag::make_ipv4(zero)), "0.0.0.0");
  ip_address other;
  other.family = 0;
  other.bytes[0] = 1;
  EXPECT_EQ(to_text(other), "");
  other.family = 10;  // Linux's IPv6 family is no family of the record
  EXPECT_EQ(to_wtext(other), L"");
}

TEST(IpAddressParse, InetNetPtonForms) {
  struct Case {
    const char* text;
    std::uint16_t family;
    const char* result;  // to_text of the parse
  } cases[] = {
      {"10.0.0.53", 2, "10.0.0.53"},
      {"  10.0.0.53\t", 2, "10.0.0.53"},
      {"10.1/16", 2, "10.1.0.0"},
      {"192.168.1.0/24", 2, "192.168.1.0"},
      {"0x0a000035", 2, "10.0.0.53"},
      {"fd00::1", 23, "fd00::1"},
      {" 2001:db8::1/64 ", 23, "2001:db8::1"},
      {"::ffff:1.2.3.4", 23, "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", 23, "1:2:3:4:5:6:7:8"},
      {"", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1.2.3.4.5", 0, ""},
      {"1.2.3.4/33", 0, ""},
      {"1.2.3.4/", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {"1::2::3", 0, ""},
      {"1:2:", 0, ""},
      {":1:2", 0, ""},
      {"12345::", 0, ""},
      {"name.example", 0, ""},
  };
  for (const Case& c : cases) {
    const ip_address parsed = kvn::net_diag::parse_address(c.text);
    EXPECT_EQ(parsed.family, c.family) << "'" << c.text << "'";
    EXPECT_EQ(to_text(parsed), c.result) << "'" << c.text << "'";
    if (c.family == 0) EXPECT_EQ(parsed, ip_address{}) << "a failed parse gives zero bytes: '" << c.text << "'";
  }
}

}  // namespace
