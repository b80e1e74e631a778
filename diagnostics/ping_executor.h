// `kvn::net_diag::ping_executor`: the ping test, a number of ICMP echo requests to
// one IPv4 or IPv6 address (or to the first address of a host), with every reply
// and the packet loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "diagnostics/ip_address.h"
#include "diagnostics/resolver.h"
#include "diagnostics/test_stopper.h"
#include "framework/log/logging_base.h"

namespace kvn::net_diag {

struct ping_reply {
  // The reply's IP status (0 success), or the last error when the send failed.
  std::uint32_t status = 0;
  // The host that answered; family 0 when the send failed.
  ip_address address;
  // Milliseconds; the time-out when the send failed.
  std::uint64_t round_trip = 0;
};

struct ping_test_result {
  // 0, the resolution's or the ICMP handle's error, or 1223 when stopped.
  std::int32_t code = 0;
  // Fraction of requests without a good reply, 0 to 1; 0 when none was sent.
  double packet_loss = 0;
  std::uint64_t sent = 0;
  // One per request sent, in sending order.
  std::list<ping_reply> replies;
};

class ping_executor_intf {
 public:
  virtual ~ping_executor_intf() = default;
  virtual ping_test_result execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                   std::uint64_t count, const test_stopper& stopper) const = 0;
  virtual ping_test_result execute(const ip_address& address, const std::chrono::milliseconds& timeout,
                                   std::uint64_t count, const test_stopper& stopper) const = 0;
};

class ping_executor : public ping_executor_intf, public kvn::log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    // A new ping executor (and its resolver) logging on `logger` (empty: the default).
    virtual std::unique_ptr<ping_executor_intf> create(std::shared_ptr<kvn::log::ILogger> logger);
  };

  explicit ping_executor(std::shared_ptr<kvn::log::ILogger> logger);

  // Resolves `host` (any family) and pings its first address; a failed resolution
  // gives its code and sends nothing.
  ping_test_result execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                           std::uint64_t count, const test_stopper& stopper) const override;
  // Throws std::logic_error for an address that is neither IPv4 nor IPv6. The stopper
  // is read before each request; a stopped run reports 1223 (both families).
  ping_test_result execute(const ip_address& address, const std::chrono::milliseconds& timeout,
                           std::uint64_t count, const test_stopper& stopper) const override;

 private:
  ping_test_result echo_v4(const ip_address& address, std::uint32_t timeout, std::uint64_t count,
                           const test_stopper& stopper) const;
  ping_test_result echo_v6(const ip_address& address, std::uint32_t timeout, std::uint64_t count,
                           const test_stopper& stopper) const;
  void finish(ping_test_result& result, std::uint64_t received) const;

  resolver resolver_;
};

}  // namespace kvn::net_diag
