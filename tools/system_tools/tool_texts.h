// The texts the stand-ins print, built from facts read beforehand, so that a
// layout can be checked against fixed facts. Lines end with CR LF, as the
// console tools write them.
#pragma once

#include <string>
#include <vector>

#include "tools/system_tools/host_network.h"
#include "tools/system_tools/host_sockets.h"

namespace kvn::system_tools {

// "ipconfig" (all = false) and "ipconfig /all": the global block, then one block
// per adapter other than the loopback, in interface order.
std::string ipconfig_text(const host_network& net, bool all);

struct netstat_options {
  bool all = false;        // -a: listening sockets and UDP too
  bool owners = false;     // -b: the owning program (and service) under each line
  bool numeric = false;    // -n (names are never looked up here)
  bool process_ids = false;  // -o
};
// "netstat" with connection options: TCP over IPv4 then IPv6, then (with -a) UDP.
std::string netstat_connections_text(const std::vector<host_socket>& sockets, const netstat_options& options);
// "netstat -r": the interface list, the IPv4 and the IPv6 route tables.
std::string netstat_routes_text(const host_network& net);

// "Get-NetIPInterface": one row per interface and address family, IPv6 first.
std::string get_net_ip_interface_text(const host_network& net);

// A time as the long date and time of the en-US locale, in local time:
// "Sunday, December 13, 2026 9:03:52 AM".
std::string long_date_time(std::time_t value);

}  // namespace kvn::system_tools
