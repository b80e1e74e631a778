#include "platform/net/network_params.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/errors.h"

namespace kvn::platform {

resolver_configuration parse_resolv_conf(const std::string& text) {
  resolver_configuration out;
  std::istringstream lines(text);
  std::string line;
  bool domain_from_search = false;
  while (std::getline(lines, line)) {
    const auto comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.erase(comment);
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value)) continue;
    if (keyword == "nameserver") {
      const auto scope = value.find('%');
      if (scope != std::string::npos) value.erase(scope);
      out.servers.push_back(value);
    } else if (keyword == "domain") {
      out.domain = value;
      domain_from_search = false;
    } else if (keyword == "search" && (out.domain.empty() || domain_from_search)) {
      out.domain = value;
      domain_from_search = true;
    }
  }
  return out;
}

DWORD fill_network_params(const resolver_configuration& configuration, const std::string& host_name,
                          PFIXED_INFO info, PULONG size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> servers;
  for (const auto& s : configuration.servers)
    if (s.size() < sizeof(IP_ADDRESS_STRING::String)) servers.push_back(s);
  const std::size_t extra = servers.size() > 1 ? servers.size() - 1 : 0;
  const ULONG need = static_cast<ULONG>(sizeof(FIXED_INFO) + extra * sizeof(IP_ADDR_STRING));
  if (info == nullptr || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, need);
  std::strncpy(info->HostName, host_name.c_str(), MAX_HOSTNAME_LEN);
  std::strncpy(info->DomainName, configuration.domain.c_str(), MAX_DOMAIN_NAME_LEN);
  info->NodeType = 8;
  auto* further = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
  IP_ADDR_STRING* entry = &info->DnsServerList;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) {
      entry->Next = &further[i - 1];
      entry = entry->Next;
    }
    std::strncpy(entry->IpAddress.String, servers[i].c_str(), sizeof(entry->IpAddress.String) - 1);
    std::strcpy(entry->IpMask.String, "255.255.255.255");
  }
  info->CurrentDnsServer = &info->DnsServerList;
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace kvn::platform

DWORD GetNetworkParams(PFIXED_INFO info, PULONG size) {
  std::ifstream file("/etc/resolv.conf");
  std::stringstream text;
  text << file.rdbuf();
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::string host_name = host;
  if (const auto dot = host_name.find('.'); dot != std::string::npos) host_name.erase(dot);
  return kvn::platform::fill_network_params(kvn::platform::parse_resolv_conf(text.str()), host_name, info, size);
}
