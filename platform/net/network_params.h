// IP Helper's network parameters: GetNetworkParams from the host name and
// /etc/resolv.conf (its "nameserver" lines in order, its "domain" or first "search"
// name). Differences from Windows: an IPv6 server whose text does not fit the
// 16-byte IP_ADDRESS_STRING is left out; NodeType is hybrid (8) and routing, proxy
// and DNS flags are 0.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

constexpr DWORD MAX_HOSTNAME_LEN = 128;
constexpr DWORD MAX_DOMAIN_NAME_LEN = 128;
constexpr DWORD MAX_SCOPE_ID_LEN = 256;

struct IP_ADDRESS_STRING {
  char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
using PIP_ADDR_STRING = IP_ADDR_STRING*;

struct FIXED_INFO {
  char HostName[MAX_HOSTNAME_LEN + 4];
  char DomainName[MAX_DOMAIN_NAME_LEN + 4];
  PIP_ADDR_STRING CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;
  UINT NodeType;
  char ScopeId[MAX_SCOPE_ID_LEN + 4];
  UINT EnableRouting;
  UINT EnableProxy;
  UINT EnableDns;
};
using PFIXED_INFO = FIXED_INFO*;
static_assert(sizeof(IP_ADDR_STRING) == 48);
static_assert(sizeof(FIXED_INFO) == 600);

// ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with the size needed in `size` (the block and
// the further server entries after it); ERROR_INVALID_PARAMETER without `size`.
DWORD GetNetworkParams(PFIXED_INFO info, PULONG size);

namespace kvn::platform {

struct resolver_configuration {
  std::vector<std::string> servers;
  std::string domain;
};

// The servers and domain of a resolv.conf text.
resolver_configuration parse_resolv_conf(const std::string& text);

// Fills a GetNetworkParams answer from a configuration (the function's core).
DWORD fill_network_params(const resolver_configuration& configuration, const std::string& host_name,
                          PFIXED_INFO info, PULONG size);

}  // namespace kvn::platform
