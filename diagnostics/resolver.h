// `kvn::net_diag::resolver`: the name-resolution test (GetAddrInfoExW, asynchronous
// with the time-out where the system offers it), and the list of the machine's DNS
// servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "diagnostics/ip_address.h"
#include "diagnostics/test_stopper.h"
#include "framework/log/logging_base.h"

namespace kvn::net_diag {

// Error codes the network tests report beside the platform's own.
inline constexpr std::int32_t error_timeout = 1460;    // ERROR_TIMEOUT
inline constexpr std::int32_t error_cancelled = 1223;  // ERROR_CANCELLED

struct resolve_test_result {
  // 0, the platform's resolver error (a Winsock code such as 11001), 1460 or 1223.
  std::int32_t code = 0;
  // In the platform's order; empty unless the resolution completed.
  std::list<ip_address> addresses;
};

class resolver_intf {
 public:
  virtual ~resolver_intf() = default;
  // Resolves `host` for `family` (0 any, 2, 23) within `timeout`; never throws for
  // a resolution failure.
  virtual resolve_test_result execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                      std::uint16_t family, const test_stopper& stopper) const = 0;
};

class resolver : public resolver_intf, public kvn::log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    // A new resolver logging on `logger` (empty: the default logger).
    virtual std::unique_ptr<resolver_intf> create(std::shared_ptr<kvn::log::ILogger> logger);
  };

  explicit resolver(std::shared_ptr<kvn::log::ILogger> logger);

  // Returns 1460 when `timeout` passes and 1223 when the stopper fires first (both
  // with no address); the pending query is cancelled so that neither waits long.
  resolve_test_result execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                              std::uint16_t family, const test_stopper& stopper) const override;
};

// The machine's DNS servers in the system's order (GetNetworkParams); a text that
// is no address gives family 0. Empty when the system's list can't be read.
std::list<ip_address> get_dns_servers();

}  // namespace kvn::net_diag
