// The texts of "netstat" with connection options and of "netstat -r".
#include <fmt/format.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <tuple>

#include "tools/system_tools/tool_texts.h"

namespace kvn::system_tools {

namespace {

const char* tcp_state_name(unsigned state) {
  switch (state) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3:
    case 12: return "SYN_RECEIVED";
    case 4: return "FIN_WAIT_1";
    case 5: return "FIN_WAIT_2";
    case 6: return "TIME_WAIT";
    case 7: return "CLOSED";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTENING";
    case 11: return "CLOSING";
    default: return "UNKNOWN";
  }
}

std::string endpoint(const ip& address, std::uint16_t port, std::uint32_t scope) {
  if (address.family == 4) return fmt::format("{}:{}", address.text(), port);
  if (scope != 0) return fmt::format("[{}%{}]:{}", address.text(), scope, port);
  return fmt::format("[{}]:{}", address.text(), port);
}

void trim_right(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

std::string mask_of(int prefix) {
  const std::uint32_t mask = prefix <= 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

std::string first_ipv4(const host_interface* item) {
  if (item != nullptr)
    for (const auto& address : item->addresses)
      if (address.address.family == 4) return address.address.text();
  return {};
}

constexpr const char* rule = "===========================================================================\r\n";

}  // namespace

std::string netstat_connections_text(const std::vector<host_socket>& sockets, const netstat_options& options) {
  std::vector<const host_socket*> shown;
  for (const auto& item : sockets) {
    if (!item.tcp && !options.all) continue;
    if (item.tcp && item.state == 10 && !options.all) continue;
    shown.push_back(&item);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const host_socket* a, const host_socket* b) {
    return std::make_tuple(!a->tcp, a->local.family, a->local.bytes, a->local_port, a->remote.bytes, a->remote_port) <
           std::make_tuple(!b->tcp, b->local.family, b->local.bytes, b->local_port, b->remote.bytes, b->remote_port);
  });
  std::string out = "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State";
  if (options.process_ids) out += "           PID";
  out += "\r\n";
  for (const host_socket* item : shown) {
    const std::string local = endpoint(item->local, item->local_port, item->scope);
    const std::string remote = item->tcp ? endpoint(item->remote, item->remote_port, 0) : "*:*";
    std::string row = fmt::format("  {:<5}  {:<22} {:<22} ", item->tcp ? "TCP" : "UDP", local, remote);
    const std::string state = item->tcp ? tcp_state_name(item->state) : "";
    row += options.process_ids ? fmt::format("{:<15} {}", state, item->pid) : state;
    trim_right(row);
    out += row + "\r\n";
    if (options.owners) {
      if (item->program.empty()) {
        out += " Can not obtain ownership information\r\n";
      } else {
        if (!item->service.empty()) out += "  " + item->service + "\r\n";
        out += " [" + item->program + "]\r\n";
      }
    }
  }
  return out;
}

std::string netstat_routes_text(const host_network& net) {
  std::string out = rule;
  out += "Interface List\r\n";
  for (const auto& item : net.interfaces) {
    std::string hardware;
    bool any = false;
    for (auto byte : item.hardware_address) any = any || byte != 0;
    if (any)
      for (auto byte : item.hardware_address) hardware += fmt::format("{:02x} ", byte);
    std::string middle = "..." + hardware;
    while (middle.size() < 27) middle += '.';
    out += fmt::format("{:>3}{}{}\r\n", item.index, middle, item.driver.empty() ? item.name : item.driver);
  }
  out += rule;

  std::vector<const host_route*> v4, v6;
  for (const auto& route : net.routes) {
    if (route.type != RTN_UNICAST && route.type != RTN_LOCAL && route.type != RTN_BROADCAST &&
        route.type != RTN_MULTICAST)
      continue;
    (route.destination.family == 4 ? v4 : v6).push_back(&route);
  }
  auto order = [](const host_route* a, const host_route* b) {
    return std::make_tuple(a->destination.bytes, a->prefix, a->interface_index, a->metric) <
           std::make_tuple(b->destination.bytes, b->prefix, b->interface_index, b->metric);
  };
  std::stable_sort(v4.begin(), v4.end(), order);
  std::stable_sort(v6.begin(), v6.end(), order);

  out += "\r\nIPv4 Route Table\r\n";
  out += rule;
  out += "Active Routes:\r\n";
  out += "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (const host_route* route : v4) {
    const std::string local = first_ipv4(net.interface_by_index(route->interface_index));
    if (local.empty()) continue;
    out += fmt::format("{:>17}{:>17}{:>17}{:>17}{:>7}\r\n", route->destination.text(), mask_of(route->prefix),
                       route->gateway.family == 4 ? route->gateway.text() : "On-link", local, route->metric);
  }
  out += rule;
  out += "Persistent Routes:\r\n  None\r\n";

  out += "\r\nIPv6 Route Table\r\n";
  out += rule;
  out += "Active Routes:\r\n";
  out += " If Metric Network Destination      Gateway\r\n";
  for (const host_route* route : v6) {
    const std::string destination = fmt::format("{}/{}", route->destination.text(), route->prefix);
    const std::string gateway = route->gateway.family == 6 ? route->gateway.text() : "On-link";
    std::string row = fmt::format("{:>3}{:>7} ", route->interface_index, route->metric);
    if (destination.size() >= 25)
      row += destination + "\r\n" + std::string(36, ' ') + gateway;
    else
      row += fmt::format("{:<25}{}", destination, gateway);
    out += row + "\r\n";
  }
  out += rule;
  out += "Persistent Routes:\r\n  None\r\n";
  return out;
}

}  // namespace kvn::system_tools
