// The text of PowerShell's "Get-NetIPInterface" in its default table view.
#include <fmt/format.h>
#include <linux/rtnetlink.h>

#include "tools/system_tools/tool_texts.h"

namespace kvn::system_tools {

std::string get_net_ip_interface_text(const host_network& net) {
  std::string out = "\r\n";
  out += "ifIndex InterfaceAlias                  AddressFamily NlMtu(Bytes) InterfaceMetric Dhcp     ConnectionState PolicyStore\r\n";
  out += "------- --------------                  ------------- ------------ --------------- ----     --------------- -----------\r\n";
  for (int family : {6, 4}) {
    for (auto it = net.interfaces.rbegin(); it != net.interfaces.rend(); ++it) {
      const host_interface& item = *it;
      bool has_family = family == 4;  // every interface takes part in IPv4
      bool dynamic = false;
      for (const auto& address : item.addresses) {
        if (address.address.family != family) continue;
        has_family = true;
        if (address.dynamic() && !address.address.is_link_local()) dynamic = true;
      }
      if (!has_family) continue;
      std::uint32_t metric = 0;
      bool found = false;
      for (const auto& route : net.routes)
        if (route.interface_index == item.index && route.destination.family == family && route.table == RT_TABLE_MAIN &&
            (!found || route.metric < metric)) {
          metric = route.metric;
          found = true;
        }
      std::string alias = item.name;
      if (alias.size() > 31) alias = alias.substr(0, 28) + "...";
      out += fmt::format("{:<7} {:<31} {:<13} {:>12} {:>15} {:<8} {:<15} {}\r\n", item.index, alias,
                         family == 6 ? "IPv6" : "IPv4", item.mtu, metric, dynamic ? "Enabled" : "Disabled",
                         item.connected() ? "Connected" : "Disconnected", "ActiveStore");
    }
  }
  out += "\r\n\r\n";
  return out;
}

}  // namespace kvn::system_tools
