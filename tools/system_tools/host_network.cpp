#include "tools/system_tools/host_network.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace kvn::system_tools {

ip ip::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  ip out;
  out.family = 4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

ip ip::parse(const std::string& text) {
  ip out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = 6;
  } else {
    out = ip{};
  }
  return out;
}

std::string ip::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == 4) return ::inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer) ? buffer : "";
  if (family == 6) return ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) ? buffer : "";
  return {};
}

bool ip::is_link_local() const {
  if (family == 4) return bytes[0] == 169 && bytes[1] == 254;
  return family == 6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool ip::is_loopback() const {
  if (family == 4) return bytes[0] == 127;
  if (family != 6) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool host_interface::loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool host_interface::connected() const { return (flags & IFF_UP) != 0 && carrier; }

const host_interface* host_network::interface_by_index(int index) const {
  for (const auto& item : interfaces)
    if (item.index == index) return &item;
  return nullptr;
}

namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// One rtnetlink dump: calls `each` with every message of the answer. The socket has
// a receive time-out, so a silent kernel can't hold the tool.
void netlink_dump(std::uint16_t type, unsigned char family, const std::function<void(const nlmsghdr*)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    rtgenmsg body;
    char pad[16];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  if (type == RTM_GETROUTE) {
    // A route dump wants a whole rtmsg.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  }
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    ::close(fd);
    return;
  }
  std::vector<char> buffer(1 << 16);
  for (bool done = false; !done;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received <= 0) break;
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      each(header);
    }
  }
  ::close(fd);
}

ip ip_from(int family, const void* data) {
  ip out;
  if (family == AF_INET) {
    out.family = 4;
    std::memcpy(out.bytes.data(), data, 4);
  } else if (family == AF_INET6) {
    out.family = 6;
    std::memcpy(out.bytes.data(), data, 16);
  }
  return out;
}

void read_links(host_network& net) {
  netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    host_interface item;
    item.index = info->ifi_index;
    item.type = info->ifi_type;
    item.flags = info->ifi_flags;
    item.carrier = (info->ifi_flags & IFF_LOWER_UP) != 0 || (info->ifi_flags & IFF_LOOPBACK) != 0;
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
      const std::size_t size = RTA_PAYLOAD(attribute);
      switch (attribute->rta_type) {
        case IFLA_IFNAME: item.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)); break;
        case IFLA_ADDRESS: item.hardware_address.assign(data, data + size); break;
        case IFLA_MTU: if (size >= 4) std::memcpy(&item.mtu, data, 4); break;
        default: break;
      }
    }
    const std::string base = "/sys/class/net/" + item.name;
    std::error_code error;
    item.wireless = std::filesystem::exists(base + "/wireless", error) || std::filesystem::exists(base + "/phy80211", error);
    const auto driver = std::filesystem::read_symlink(base + "/device/driver", error);
    if (!error) item.driver = driver.filename().string();
    net.interfaces.push_back(std::move(item));
  });
  std::sort(net.interfaces.begin(), net.interfaces.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
}

void read_addresses(host_network& net) {
  netlink_dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    host_address item;
    item.prefix = info->ifa_prefixlen;
    item.flags = info->ifa_flags;
    ip local, address;
    int length = static_cast<int>(IFA_PAYLOAD(header));
    for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      const void* data = RTA_DATA(attribute);
      switch (attribute->rta_type) {
        case IFA_LOCAL: local = ip_from(info->ifa_family, data); break;
        case IFA_ADDRESS: address = ip_from(info->ifa_family, data); break;
        case IFA_FLAGS: std::memcpy(&item.flags, data, 4); break;
        case IFA_CACHEINFO: {
          ifa_cacheinfo cache{};
          std::memcpy(&cache, data, sizeof cache);
          item.valid_lifetime = cache.ifa_valid;
          item.preferred_lifetime = cache.ifa_prefered;
          item.updated = cache.tstamp;
          break;
        }
        default: break;
      }
    }
    item.address = local.family != 0 ? local : address;
    for (auto& entry : net.interfaces)
      if (entry.index == static_cast<int>(info->ifa_index)) entry.addresses.push_back(item);
  });
}

void read_routes(host_network& net, unsigned char family) {
  netlink_dump(RTM_GETROUTE, family, [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWROUTE) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    host_route item;
    item.prefix = info->rtm_dst_len;
    item.type = info->rtm_type;
    item.table = info->rtm_table;
    item.destination = ip_from(info->rtm_family, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0");
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      const void* data = RTA_DATA(attribute);
      switch (attribute->rta_type) {
        case RTA_DST: item.destination = ip_from(info->rtm_family, data); break;
        case RTA_GATEWAY: item.gateway = ip_from(info->rtm_family, data); break;
        case RTA_OIF: std::memcpy(&item.interface_index, data, 4); break;
        case RTA_PRIORITY: std::memcpy(&item.metric, data, 4); break;
        case RTA_TABLE: {
          std::uint32_t table = 0;
          std::memcpy(&table, data, 4);
          item.table = table;
          break;
        }
        default: break;
      }
    }
    if (item.table != RT_TABLE_MAIN && item.table != RT_TABLE_LOCAL) return;
    if (item.type == RTN_UNREACHABLE || item.type == RTN_BLACKHOLE || item.type == RTN_PROHIBIT) return;
    net.routes.push_back(item);
  });
}

}  // namespace

resolver_config parse_resolv_conf(const std::string& text) {
  resolver_config out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#' || key[0] == ';') continue;
    std::string value;
    if (key == "nameserver") {
      if (words >> value) out.servers.push_back(value);
    } else if (key == "search") {
      out.search.clear();
      while (words >> value) out.search.push_back(value);
    } else if (key == "domain") {
      if (words >> value) out.domain = value;
    }
  }
  if (out.search.empty() && !out.domain.empty()) out.search.push_back(out.domain);
  return out;
}

resolver_config read_resolver_config() {
  std::ifstream file("/etc/resolv.conf");
  std::stringstream text;
  text << file.rdbuf();
  return parse_resolv_conf(text.str());
}

host_network read_host_network() {
  host_network net;
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  net.host_name = name;
  if (const auto dot = net.host_name.find('.'); dot != std::string::npos) {
    net.dns_domain = net.host_name.substr(dot + 1);
    net.host_name.resize(dot);
  }
  net.ip_forwarding = read_first_line("/proc/sys/net/ipv4/ip_forward") == "1";
  net.resolver = read_resolver_config();
  if (net.dns_domain.empty()) net.dns_domain = net.resolver.domain;
  net.now = std::time(nullptr);
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) net.boot_time = net.now - info.uptime;
  read_links(net);
  read_addresses(net);
  read_routes(net, AF_INET);
  read_routes(net, AF_INET6);
  return net;
}

}  // namespace kvn::system_tools
