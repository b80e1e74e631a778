#include <gtest/gtest.h>

#include "diagnostics/tests/icmp_skip.h"
#include "diagnostics/trace_route.h"
#include "framework/core/exceptions.h"

namespace {

using kvn::net_diag::ip_address;
using kvn::net_diag::test_stopper;
using kvn::net_diag::testing::icmp_open_error;

TEST(TraceRoute, LoopbackEndsAtHopOneInEitherFamily) {
  test_stopper stopper;
  const std::uint8_t v4_bytes[4] = {127, 0, 0, 1};
  std::uint8_t v6_bytes[16] = {};
  v6_bytes[15] = 1;
  for (const ip_address& address : {kvn::net_diag::make_ipv4(v4_bytes), kvn::net_diag::make_ipv6(v6_bytes)}) {
    SCOPED_TRACE(to_text(address));
    const bool v6 = address.family == kvn::net_diag::family_ipv6;
    if (const DWORD error = icmp_open_error(v6)) {
      try {
        kvn::net_diag::trace_route(nullptr, address, stopper);
        ADD_FAILURE() << "no exception";
      } catch (const kvn::exceptions::error& e) {
        EXPECT_EQ(e.code(), static_cast<int>(error));
      }
      continue;
    }
    const auto hops = kvn::net_diag::trace_route(nullptr, address, stopper);
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].error, 0);
    EXPECT_EQ(hops[0].address, address);
    EXPECT_LE(hops[0].minimum_rtt, hops[0].average_rtt);
    EXPECT_LE(hops[0].average_rtt, hops[0].maximum_rtt);
  }
}

TEST(TraceRoute, FailuresRaiseTheTracesError) {
  struct Case {
    const char* name;
    bool v6;
    const wchar_t* host;
    bool stopped;
    const char* message;
  } cases[] = {
      {"IPv6 trace of an IPv4-only host", true, L"127.0.0.1", false, "Failed to trace route for ipv6 host: '127.0.0.1'"},
      {"stopped IPv4 trace", false, L"127.0.0.1", true, "Failed to trace route for ipv4 host: '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopped && icmp_open_error(c.v6) != 0) continue;
    test_stopper stopper;
    if (c.stopped) stopper.stop();
    try {
      c.v6 ? kvn::net_diag::trace_route_v6(nullptr, c.host, stopper)
           : kvn::net_diag::trace_route_v4(nullptr, c.host, stopper);
      ADD_FAILURE() << "no exception";
    } catch (const kvn::exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
      if (c.stopped) { EXPECT_EQ(e.code(), 1223); }
      else EXPECT_NE(e.code(), 0);
    }
  }
}

}  // namespace
