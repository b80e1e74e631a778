#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "diagnostics/ping_executor.h"
#include "diagnostics/tests/icmp_skip.h"
#include "diagnostics/tests/silent_dns.h"

namespace {

using kvn::net_diag::ip_address;
using kvn::net_diag::ping_executor;
using kvn::net_diag::ping_test_result;
using kvn::net_diag::test_stopper;
using kvn::net_diag::testing::icmp_open_error;
using kvn::net_diag::testing::SilentDns;
using namespace std::chrono_literals;

ip_address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return kvn::net_diag::make_ipv4(bytes);
}

ip_address v6_loopback() {
  std::uint8_t bytes[16] = {};
  bytes[15] = 1;
  return kvn::net_diag::make_ipv6(bytes);
}

// Where ICMP sockets are not allowed, a ping reports the handle's failure and sends
// nothing.
void expect_icmp_failure(const ping_test_result& result, DWORD error) {
  EXPECT_EQ(result.code, static_cast<std::int32_t>(error));
  EXPECT_EQ(result.sent, 0u);
  EXPECT_TRUE(result.replies.empty());
  EXPECT_EQ(result.packet_loss, 0.0);
}

TEST(Ping, LoopbackAnswersEveryRequest) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  struct Case {
    const char* name;
    ip_address address;
    bool v6;
  } cases[] = {{"127.0.0.1", v4(127, 0, 0, 1), false}, {"::1", v6_loopback(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ping_test_result result = ping.execute(c.address, 2000ms, 3, stopper);
    if (const DWORD error = icmp_open_error(c.v6)) {
      expect_icmp_failure(result, error);
      continue;
    }
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.sent, 3u);
    EXPECT_EQ(result.packet_loss, 0.0);
    ASSERT_EQ(result.replies.size(), 3u);
    for (const auto& reply : result.replies) {
      EXPECT_EQ(reply.status, 0u);
      EXPECT_EQ(reply.address, c.address);
      EXPECT_LT(reply.round_trip, 2000u);
    }
  }
}

TEST(Ping, UnreachableAddressLosesEveryRequest) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  // TEST-NET-2: routed nowhere that answers.
  const ping_test_result result = ping.execute(v4(198, 51, 100, 7), 300ms, 3, stopper);
  if (const DWORD error = icmp_open_error(false)) return expect_icmp_failure(result, error);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.sent, 3u);
  EXPECT_EQ(result.packet_loss, 1.0);
  ASSERT_EQ(result.replies.size(), 3u);
  for (const auto& reply : result.replies) {
    EXPECT_NE(reply.status, 0u);
    if (reply.address.family == 0) EXPECT_EQ(reply.round_trip, 300u) << "a failed send reports the time-out";
  }
}

TEST(Ping, StoppedBeforeTheFirstRequestSendsNothing) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  stopper.stop();
  for (const auto& [address, v6] : {std::pair{v4(127, 0, 0, 1), false}, std::pair{v6_loopback(), true}}) {
    SCOPED_TRACE(to_text(address));
    const ping_test_result result = ping.execute(address, 1000ms, 5, stopper);
    if (const DWORD error = icmp_open_error(v6)) {
      expect_icmp_failure(result, error);
      continue;
    }
    EXPECT_EQ(result.code, 1223);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_TRUE(result.replies.empty());
    EXPECT_EQ(result.packet_loss, 0.0) << "no request sent counts as no loss";
  }
}

TEST(Ping, AnAddressOfAnotherFamilyIsALogicError) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  ip_address none;
  try {
    ping.execute(none, 1000ms, 1, stopper);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not supported destination IP version. (Invalid IP?)");
  }
}

TEST(Ping, ByHostPingsTheFirstResolvedAddress) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  const ping_test_result result = ping.execute(L"localhost", 2000ms, 1, stopper);  // ::1 comes first
  if (const DWORD error = icmp_open_error(true)) return expect_icmp_failure(result, error);
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.replies.size(), 1u);
  EXPECT_EQ(result.replies.front().address, v6_loopback());
}

TEST_F(SilentDns, PingByHostReportsTheResolutionFailure) {
  ping_executor ping(nullptr);
  test_stopper stopper;
  const ping_test_result result = ping.execute(L"pending.kvn-test.invalid", 200ms, 5, stopper);
  EXPECT_EQ(result.code, 1460);
  EXPECT_EQ(result.sent, 0u);
  EXPECT_TRUE(result.replies.empty());
}

}  // namespace
