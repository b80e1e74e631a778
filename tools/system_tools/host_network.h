// What this Linux machine's network really is: interfaces with their addresses
// (rtnetlink), routes of the main and local tables, the resolver's configuration
// (resolv.conf), the host name. Read by the stand-ins of the system tools.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kvn::system_tools {

// An IPv4 (family 4) or IPv6 (family 6) address; IPv4 uses the first four bytes.
struct ip {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};

  static ip v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Parses dotted or colon text; family 0 when it is neither.
  static ip parse(const std::string& text);
  // Dotted decimal, or the compressed IPv6 text (lowercase, "::" for the longest zero run).
  std::string text() const;
  bool is_link_local() const;  // fe80::/10 or 169.254/16
  bool is_loopback() const;
  bool operator==(const ip& other) const = default;
  auto operator<=>(const ip& other) const = default;
};

struct host_address {
  ip address;
  int prefix = 0;
  std::uint32_t flags = 0;  // IFA_F_*
  // Lifetimes in seconds; 0xFFFFFFFF is forever (a static address).
  std::uint32_t valid_lifetime = 0xFFFFFFFF;
  std::uint32_t preferred_lifetime = 0xFFFFFFFF;
  std::uint32_t updated = 0;  // hundredths of a second since boot
  bool dynamic() const { return valid_lifetime != 0xFFFFFFFF; }
};

struct host_interface {
  int index = 0;
  std::string name;
  unsigned type = 0;  // ARPHRD_*
  std::vector<std::uint8_t> hardware_address;
  unsigned mtu = 0;
  unsigned flags = 0;  // IFF_*
  bool carrier = true;
  bool wireless = false;
  std::string driver;  // the device's driver, empty for virtual interfaces
  std::vector<host_address> addresses;

  bool loopback() const;
  bool connected() const;  // up, with carrier
};

struct host_route {
  ip destination;
  int prefix = 0;
  ip gateway;  // family 0: on-link
  int interface_index = 0;
  std::uint32_t metric = 0;
  unsigned type = 0;   // RTN_*
  unsigned table = 0;  // RT_TABLE_*
};

struct resolver_config {
  std::vector<std::string> servers;  // as written, in order
  std::vector<std::string> search;   // search list (or the domain)
  std::string domain;
};

struct host_network {
  std::string host_name;    // without the domain
  std::string dns_domain;   // the rest of the fully qualified name, or resolv.conf's domain
  bool ip_forwarding = false;
  std::vector<host_interface> interfaces;  // by index
  std::vector<host_route> routes;          // IPv4 first, then IPv6, tables main and local
  resolver_config resolver;
  std::time_t now = 0;
  std::time_t boot_time = 0;

  const host_interface* interface_by_index(int index) const;
};

// Reads everything above from the running machine. Parts that can't be read stay
// empty; never throws for a missing file.
host_network read_host_network();
// resolv.conf's text to its configuration.
resolver_config parse_resolv_conf(const std::string& text);
// The resolver configuration of this machine ("/etc/resolv.conf").
resolver_config read_resolver_config();

}  // namespace kvn::system_tools
