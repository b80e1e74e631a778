#include "platform/net/traceroute.h"

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/net/addrinfo.h"
#include "platform/net/icmp.h"
#include "platform/net/winsock.h"

namespace {

// The first address of `host` in the family (AF_INET or WS_AF_INET6); 0 or the
// resolver's error.
int resolve(LPCWSTR host, bool v6, BYTE (&address)[16]) {
  ADDRINFOEXW hints{};
  hints.ai_family = v6 ? WS_AF_INET6 : AF_INET;
  PADDRINFOEXW result = nullptr;
  const int rc = GetAddrInfoExW(host, nullptr, NS_ALL, nullptr, &hints, &result, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  int error = WSANO_DATA;
  for (const ADDRINFOEXW* entry = result; entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    if (!v6 && entry->ai_family == AF_INET) {
      std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
      error = 0;
      break;
    }
    if (v6 && entry->ai_family == WS_AF_INET6) {
      std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
      error = 0;
      break;
    }
  }
  FreeAddrInfoExW(result);
  return error;
}

// A router's "time exceeded" answers the probe as well as the destination's echo.
bool probe_answered(ULONG status) { return status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT; }

}  // namespace

CTraceRoute::CTraceRoute(ULONG max_hops, ULONG probes_per_hop, DWORD probe_timeout_ms, WORD data_size)
    : max_hops_(max_hops), probes_per_hop_(probes_per_hop), probe_timeout_ms_(probe_timeout_ms), data_size_(data_size) {}

BOOL CTraceRoute::Tracev4(LPCWSTR host, HopList& hops) { return Trace(host, hops, false); }

BOOL CTraceRoute::Tracev6(LPCWSTR host, HopList& hops) { return Trace(host, hops, true); }

BOOL CTraceRoute::Trace(LPCWSTR host, HopList& hops, bool v6) {
  hops.clear();
  if (host == nullptr) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  BYTE destination[16] = {};
  if (const int error = resolve(host, v6, destination); error != 0) {
    return kvn::platform::fail_with(static_cast<DWORD>(error), FALSE);
  }
  const std::size_t address_size = v6 ? 16 : 4;
  HANDLE icmp = v6 ? Icmp6CreateFile() : IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return FALSE;  // the last error is set

  std::vector<unsigned char> data(data_size_);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>('a' + i % 23);
  const std::size_t reply_header = v6 ? sizeof(ICMPV6_ECHO_REPLY) : sizeof(ICMP_ECHO_REPLY);
  // Room for one reply, the echoed data and the 8 bytes an error answer may carry.
  std::vector<unsigned char> buffer(reply_header + data.size() + 8 + 8);
  sockaddr_in6 source{}, target{};
  source.sin6_family = WS_AF_INET6;
  target.sin6_family = WS_AF_INET6;
  std::memcpy(&target.sin6_addr, destination, 16);
  IPAddr target_v4;
  std::memcpy(&target_v4, destination, 4);

  auto cancelled = [&] {
    IcmpCloseHandle(icmp);
    return kvn::platform::fail_with(ERROR_CANCELLED, FALSE);
  };

  for (ULONG ttl = 1; ttl <= max_hops_; ++ttl) {
    Hop hop;
    ULONG times[64];
    ULONG answered = 0;
    for (ULONG probe = 0; probe < probes_per_hop_; ++probe) {
      IP_OPTION_INFORMATION options{};
      options.Ttl = static_cast<UCHAR>(ttl);
      std::fill(buffer.begin(), buffer.end(), 0);
      const DWORD count =
          v6 ? Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &source, &target, data.data(), data_size_, &options,
                              buffer.data(), static_cast<DWORD>(buffer.size()), probe_timeout_ms_)
             : IcmpSendEcho(icmp, target_v4, data.data(), data_size_, &options, buffer.data(),
                            static_cast<DWORD>(buffer.size()), probe_timeout_ms_);
      ULONG status;
      ULONG rtt = 0;
      const BYTE* from = nullptr;
      if (count == 0) {
        status = GetLastError();
      } else if (v6) {
        const auto* reply = reinterpret_cast<const ICMPV6_ECHO_REPLY*>(buffer.data());
        status = reply->Status;
        rtt = reply->RoundTripTime;
        from = reinterpret_cast<const BYTE*>(reply->Address.sin6_addr);
      } else {
        const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer.data());
        status = reply->Status;
        rtt = reply->RoundTripTime;
        from = reinterpret_cast<const BYTE*>(&reply->Address);
      }
      if (!probe_answered(status)) {
        hop.Error = static_cast<LONG>(status);
        break;
      }
      std::memcpy(hop.Address, from, address_size);
      if (answered < std::size(times)) times[answered] = rtt;
      ++answered;
      if (!ShouldContinue()) return cancelled();
    }
    if (hop.Error == 0 && answered > 0) {
      const ULONG kept = std::min<ULONG>(answered, std::size(times));
      ULONG sum = 0;
      hop.MinimumRtt = times[0];
      hop.MaximumRtt = times[0];
      for (ULONG i = 0; i < kept; ++i) {
        hop.MinimumRtt = std::min(hop.MinimumRtt, times[i]);
        hop.MaximumRtt = std::max(hop.MaximumRtt, times[i]);
        sum += times[i];
      }
      hop.AverageRtt = sum / kept;
    }
    hops.push_back(hop);
    if (!ShouldContinue()) return cancelled();
    if (answered > 0 && std::memcmp(hop.Address, destination, address_size) == 0) break;
  }
  IcmpCloseHandle(icmp);
  return TRUE;
}
