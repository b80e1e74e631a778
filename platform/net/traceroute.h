// A small traceroute kit over ICMP echo with increasing time-to-live (IcmpSendEcho,
// Icmp6SendEcho2): `CTraceRoute::Tracev4` and `Tracev6` resolve a host for their
// family and record one hop per time-to-live until the destination answers or the
// hop limit is reached. A trace can be cancelled between probes: `Cancel` clears
// the object's continue flag, and the overloads that take a canceller register it
// there (any type with `register_callback(std::function<void()>)` returning a
// registration held for the trace).
// Differences from the usual kits: probes wait on the calling thread, so a
// cancellation takes effect after the probe in flight (at most one probe time-out).
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "platform/base/win_types.h"

class CTraceRoute {
 public:
  struct Hop {
    // 0 when every probe of the hop got a reply, else the first failure (an IP
    // status such as IP_REQ_TIMED_OUT or IP_DEST_HOST_UNREACHABLE).
    LONG Error = 0;
    // The address of the hop's last reply (4 bytes for IPv4, 16 for IPv6);
    // zero when the first probe failed.
    BYTE Address[16] = {};
    // Round-trip times in ms; all 0 when Error is not 0.
    ULONG MinimumRtt = 0;
    ULONG AverageRtt = 0;
    ULONG MaximumRtt = 0;
  };
  using HopList = std::vector<Hop>;

  // The continue flag starts set.
  explicit CTraceRoute(ULONG max_hops = 30, ULONG probes_per_hop = 3, DWORD probe_timeout_ms = 5000,
                       WORD data_size = 32);
  CTraceRoute(const CTraceRoute&) = delete;
  CTraceRoute& operator=(const CTraceRoute&) = delete;

  // Traces the route to `host` (a name or an address text), emptying `hops` first.
  // TRUE when the trace ran to its end; FALSE with the last error set when the host
  // has no address of the family (the resolver's error), when no ICMP handle can be
  // opened (its error), or when cancelled (ERROR_CANCELLED, 1223).
  BOOL Tracev4(LPCWSTR host, HopList& hops);
  BOOL Tracev6(LPCWSTR host, HopList& hops);

  template <typename Canceller>
  BOOL Tracev4(LPCWSTR host, HopList& hops, const Canceller& canceller) {
    auto registration = canceller.register_callback([this] { Cancel(); });
    return Tracev4(host, hops);
  }
  template <typename Canceller>
  BOOL Tracev6(LPCWSTR host, HopList& hops, const Canceller& canceller) {
    auto registration = canceller.register_callback([this] { Cancel(); });
    return Tracev6(host, hops);
  }

  // Clears the continue flag (from any thread): the trace ends as cancelled after
  // its current probe.
  void Cancel() noexcept { continue_.store(false); }
  bool ShouldContinue() const noexcept { return continue_.load(); }

 private:
  BOOL Trace(LPCWSTR host, HopList& hops, bool v6);

  const ULONG max_hops_;
  const ULONG probes_per_hop_;
  const DWORD probe_timeout_ms_;
  const WORD data_size_;
  std::atomic<BOOL> continue_{TRUE};
};
