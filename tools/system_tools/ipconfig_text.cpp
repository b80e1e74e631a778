// The text of "ipconfig" and "ipconfig /all".
#include <fmt/format.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <ctime>

#include "tools/system_tools/tool_texts.h"

namespace kvn::system_tools {

namespace {

// "   Label . . . . : ": the label, then dots on every other column up to column
// 36, then " : ". Labels that end in a blank keep it (the suffix lines).
std::string label(const std::string& text) {
  std::string out = "   " + text;
  for (std::size_t column = out.size(); column < 36; ++column) out += (column % 2 == 1) ? '.' : ' ';
  return out + " : ";
}

void line(std::string& out, const std::string& name, const std::string& value) {
  out += label(name) + value + "\r\n";
}

// Further values of one label, aligned under the first.
void continuation(std::string& out, const std::string& value) { out += std::string(39, ' ') + value + "\r\n"; }

void list(std::string& out, const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) {
    line(out, name, "");
    return;
  }
  line(out, name, values.front());
  for (std::size_t i = 1; i < values.size(); ++i) continuation(out, values[i]);
}

std::string adapter_kind(const host_interface& item) {
  if (item.wireless) return "Wireless LAN adapter";
  switch (item.type) {
    case ARPHRD_ETHER: return "Ethernet adapter";
    case ARPHRD_PPP: return "PPP adapter";
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE: return "Tunnel adapter";
    default: return "Unknown adapter";
  }
}

bool has_hardware_address(const host_interface& item) {
  for (auto byte : item.hardware_address)
    if (byte != 0) return true;
  return false;
}

std::string physical_address(const host_interface& item) {
  std::string out;
  for (auto byte : item.hardware_address) out += fmt::format("{}{:02X}", out.empty() ? "" : "-", byte);
  return out;
}

std::string state_of(const host_address& address) {
  if (address.flags & IFA_F_DADFAILED) return "(Duplicate) ";
  if (address.flags & IFA_F_TENTATIVE) return "(Tentative) ";
  if ((address.flags & IFA_F_DEPRECATED) || address.preferred_lifetime == 0) return "(Deprecated) ";
  return "(Preferred) ";
}

std::string mask_of(int prefix) {
  const std::uint32_t mask = prefix <= 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

std::string description_of(const host_interface& item) { return item.driver.empty() ? item.name : item.driver; }

void adapter(std::string& out, const host_network& net, const host_interface& item, bool all) {
  out += "\r\n" + adapter_kind(item) + " " + item.name + ":\r\n\r\n";
  const std::string suffix = item.connected() && !net.resolver.search.empty() ? net.resolver.search.front() : "";
  bool dynamic = false;
  for (const auto& address : item.addresses)
    if (address.address.family == 4 && address.dynamic()) dynamic = true;
  if (!item.connected()) {
    line(out, "Media State", "Media disconnected");
    line(out, "Connection-specific DNS Suffix ", suffix);
    if (all) {
      line(out, "Description", description_of(item));
      if (has_hardware_address(item)) line(out, "Physical Address", physical_address(item));
      line(out, "DHCP Enabled", dynamic ? "Yes" : "No");
      line(out, "Autoconfiguration Enabled ", "Yes");
    }
    return;
  }
  line(out, "Connection-specific DNS Suffix ", suffix);
  if (all) {
    line(out, "Description", description_of(item));
    if (has_hardware_address(item)) line(out, "Physical Address", physical_address(item));
    line(out, "DHCP Enabled", dynamic ? "Yes" : "No");
    line(out, "Autoconfiguration Enabled ", "Yes");
  }
  auto value = [&](const host_address& address, const std::string& text) { return all ? text + state_of(address) : text; };
  for (const auto& address : item.addresses)
    if (address.address.family == 6 && !address.address.is_link_local() && !(address.flags & IFA_F_TEMPORARY))
      line(out, "IPv6 Address", value(address, address.address.text()));
  for (const auto& address : item.addresses)
    if (address.address.family == 6 && !address.address.is_link_local() && (address.flags & IFA_F_TEMPORARY))
      line(out, "Temporary IPv6 Address", value(address, address.address.text()));
  for (const auto& address : item.addresses)
    if (address.address.family == 6 && address.address.is_link_local())
      line(out, "Link-local IPv6 Address ", value(address, fmt::format("{}%{}", address.address.text(), item.index)));
  for (const auto& address : item.addresses) {
    if (address.address.family != 4) continue;
    line(out, address.address.is_link_local() ? "Autoconfiguration IPv4 Address" : "IPv4 Address",
         value(address, address.address.text()));
    line(out, "Subnet Mask", mask_of(address.prefix));
    if (all && address.dynamic()) {
      line(out, "Lease Obtained", long_date_time(net.boot_time + address.updated / 100));
      line(out, "Lease Expires", long_date_time(net.now + address.valid_lifetime));
    }
  }
  std::vector<std::string> gateways;
  for (int family : {6, 4})
    for (const auto& route : net.routes)
      if (route.prefix == 0 && route.table == RT_TABLE_MAIN && route.interface_index == item.index &&
          route.gateway.family == family && route.destination.family == family)
        gateways.push_back(route.gateway.is_link_local() && family == 6
                               ? fmt::format("{}%{}", route.gateway.text(), item.index)
                               : route.gateway.text());
  list(out, "Default Gateway ", gateways);
  if (all) {
    if (!net.resolver.servers.empty()) list(out, "DNS Servers", net.resolver.servers);
    line(out, "NetBIOS over Tcpip", "Disabled");
  }
}

}  // namespace

std::string long_date_time(std::time_t value) {
  static const char* const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  std::tm parts{};
  ::localtime_r(&value, &parts);
  const int hour = parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12;
  return fmt::format("{}, {} {}, {} {}:{:02}:{:02} {}", days[parts.tm_wday], months[parts.tm_mon], parts.tm_mday,
                     parts.tm_year + 1900, hour, parts.tm_min, parts.tm_sec, parts.tm_hour < 12 ? "AM" : "PM");
}

std::string ipconfig_text(const host_network& net, bool all) {
  std::string out = "\r\nWindows IP Configuration\r\n\r\n";
  if (all) {
    line(out, "Host Name", net.host_name);
    line(out, "Primary Dns Suffix ", net.dns_domain);
    line(out, "Node Type", "Hybrid");
    line(out, "IP Routing Enabled", net.ip_forwarding ? "Yes" : "No");
    line(out, "WINS Proxy Enabled", "No");
    if (!net.resolver.search.empty()) list(out, "DNS Suffix Search List", net.resolver.search);
  }
  for (const auto& item : net.interfaces)
    if (!item.loopback()) adapter(out, net, item, all);
  return out;
}

}  // namespace kvn::system_tools
