#include "diagnostics/trace_route.h"

#include <cstring>

#include "framework/core/exceptions.h"
#include "framework/log/log.h"
#include "platform/base/errors.h"
#include "platform/net/traceroute.h"

namespace kvn::net_diag {
namespace {

constexpr kvn::log::Location where(int line) { return kvn::log::make_location("net_diag", "4C93E1A7", line); }

std::vector<trace_hop> trace(const std::shared_ptr<kvn::log::ILogger>& logger, const std::wstring& host,
                             const test_stopper& stopper, bool v6) {
  CTraceRoute kit;
  CTraceRoute::HopList hops;
  const BOOL done = v6 ? kit.Tracev6(host.c_str(), hops, stopper) : kit.Tracev4(host.c_str(), hops, stopper);
  if (!done) {
    const DWORD error = GetLastError();
    if (v6) {
      kvn::log::WriteFormatted(logger, kvn::log::level::warning, where(__LINE__),
                               "Failed to trace route for ipv6 host: '{}' (0x{:08X})", host, error);
      throw kvn::exceptions::error(static_cast<int>(error), L"Failed to trace route for ipv6 host: '{}'", host);
    }
    kvn::log::WriteFormatted(logger, kvn::log::level::warning, where(__LINE__),
                             "Failed to trace route for ipv4 host: '{}' ({})", host, error);
    throw kvn::exceptions::error(static_cast<int>(error), L"Failed to trace route for ipv4 host: '{}'", host);
  }
  std::vector<trace_hop> result;
  result.reserve(hops.size());
  for (const CTraceRoute::Hop& hop : hops) {
    trace_hop entry;
    entry.error = hop.Error;
    entry.address.family = v6 ? family_ipv6 : family_ipv4;
    std::memcpy(entry.address.bytes.data(), hop.Address, v6 ? 16 : 4);
    entry.minimum_rtt = hop.MinimumRtt;
    entry.average_rtt = hop.AverageRtt;
    entry.maximum_rtt = hop.MaximumRtt;
    result.push_back(entry);
  }
  return result;
}

}  // namespace

std::vector<trace_hop> trace_route_v4(const std::shared_ptr<kvn::log::ILogger>& logger, const std::wstring& host,
                                      const test_stopper& stopper) {
  return trace(logger, host, stopper, false);
}

std::vector<trace_hop> trace_route_v6(const std::shared_ptr<kvn::log::ILogger>& logger, const std::wstring& host,
                                      const test_stopper& stopper) {
  return trace(logger, host, stopper, true);
}

std::vector<trace_hop> trace_route(const std::shared_ptr<kvn::log::ILogger>& logger, const ip_address& address,
                                   const test_stopper& stopper) {
  const std::wstring host = to_wtext(address);
  return address.family == family_ipv6 ? trace_route_v6(logger, host, stopper)
                                       : trace_route_v4(logger, host, stopper);
}

}  // namespace kvn::net_diag
