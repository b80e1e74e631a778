// The traceroutes of the network tests: one `trace_hop` per time-to-live step, over
// the platform's traceroute kit (30 hops, three probes of 5000 ms, 32 bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/ip_address.h"
#include "diagnostics/test_stopper.h"
#include "framework/log/ilogger.h"

namespace kvn::net_diag {

struct trace_hop {
  // 0 when every probe of the hop got a reply, else the first failure.
  std::int32_t error = 0;
  // Family 2 (IPv4 trace) or 23 (IPv6 trace); zero bytes when the first probe failed.
  ip_address address;
  // Milliseconds; all 0 when `error` is not 0.
  std::uint32_t minimum_rtt = 0;
  std::uint32_t average_rtt = 0;
  std::uint32_t maximum_rtt = 0;
};

// Trace the route to `host` over IPv4 or IPv6, logging on `logger` (tag "net_diag").
// A host without an address of the family, a trace that can't open its ICMP handle
// and a stopped trace throw kvn::exceptions::error with the trace's error (1223
// when stopped) after a warning line.
std::vector<trace_hop> trace_route_v4(const std::shared_ptr<kvn::log::ILogger>& logger, const std::wstring& host,
                                      const test_stopper& stopper);
std::vector<trace_hop> trace_route_v6(const std::shared_ptr<kvn::log::ILogger>& logger, const std::wstring& host,
                                      const test_stopper& stopper);
// IPv6 for an IPv6 address, IPv4 for any other (family 0 traces an empty host).
std::vector<trace_hop> trace_route(const std::shared_ptr<kvn::log::ILogger>& logger, const ip_address& address,
                                   const test_stopper& stopper);

}  // namespace kvn::net_diag
