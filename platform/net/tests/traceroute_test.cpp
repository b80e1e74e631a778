#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/base/errors.h"
#include "platform/net/icmp.h"
#include "platform/net/traceroute.h"
#include "platform/net/winsock.h"

namespace {

// 0 when an ICMP handle of the family can be opened, else the error.
DWORD icmp_open_error(bool v6) {
  HANDLE handle = v6 ? Icmp6CreateFile() : IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  IcmpCloseHandle(handle);
  return 0;
}

// A canceller that is already cancelled: it calls every callback at registration.
struct cancelled_canceller {
  std::shared_ptr<int> register_callback(std::function<void()> callback) const {
    callback();
    return std::make_shared<int>(0);
  }
};

TEST(TraceRoute, LoopbackIsOneHopAway) {
  struct Case {
    const wchar_t* host;
    bool v6;
    int family;
  } cases[] = {{L"127.0.0.1", false, AF_INET}, {L"::1", true, AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v6 ? "v6" : "v4");
    CTraceRoute kit;
    CTraceRoute::HopList hops(3);  // emptied by the trace
    const BOOL done = c.v6 ? kit.Tracev6(c.host, hops) : kit.Tracev4(c.host, hops);
    if (const DWORD error = icmp_open_error(c.v6)) {
      EXPECT_FALSE(done);
      EXPECT_EQ(GetLastError(), error);
      continue;
    }
    ASSERT_TRUE(done) << GetLastError();
    ASSERT_EQ(hops.size(), 1u);
    unsigned char expected[16] = {};
    inet_pton(c.family, c.v6 ? "::1" : "127.0.0.1", expected);
    EXPECT_EQ(std::memcmp(hops[0].Address, expected, c.v6 ? 16 : 4), 0);
    EXPECT_EQ(hops[0].Error, 0);
    EXPECT_LE(hops[0].MinimumRtt, hops[0].AverageRtt);
    EXPECT_LE(hops[0].AverageRtt, hops[0].MaximumRtt);
  }
}

TEST(TraceRoute, SilentDestinationFillsEveryHopWithItsError) {
  if (const DWORD error = icmp_open_error(false)) GTEST_SKIP() << "no ICMP socket here: " << error;
  // TEST-NET-2 answers nothing; a short kit keeps the test quick.
  CTraceRoute kit(3, 3, 200, 32);
  CTraceRoute::HopList hops;
  ASSERT_TRUE(kit.Tracev4(L"198.51.100.7", hops)) << GetLastError();
  ASSERT_EQ(hops.size(), 3u);
  for (const auto& hop : hops) {
    if (hop.Error == 0) continue;  // a router on the way answered this hop
    EXPECT_EQ(hop.MinimumRtt + hop.AverageRtt + hop.MaximumRtt, 0u);
  }
  EXPECT_NE(hops.back().Error, 0) << "the destination never answers";
}

TEST(TraceRoute, CancelledTraceFailsWith1223) {
  if (const DWORD error = icmp_open_error(false)) GTEST_SKIP() << "no ICMP socket here: " << error;
  CTraceRoute kit;
  CTraceRoute::HopList hops;
  EXPECT_FALSE(kit.Tracev4(L"127.0.0.1", hops, cancelled_canceller{}));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_TRUE(hops.empty()) << "cancelled after the first probe, before its hop is recorded";
}

TEST(TraceRoute, HostWithoutAnAddressOfTheFamilyFails) {
  struct Case {
    const wchar_t* host;
    bool v6;
  } cases[] = {{L"127.0.0.1", true}, {L"::1", false}};
  for (const Case& c : cases) {
    CTraceRoute kit;
    CTraceRoute::HopList hops;
    SetLastError(0);
    EXPECT_FALSE(c.v6 ? kit.Tracev6(c.host, hops) : kit.Tracev4(c.host, hops));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_NE(GetLastError(), ERROR_CANCELLED);
    EXPECT_TRUE(hops.empty());
  }
}

}  // namespace
