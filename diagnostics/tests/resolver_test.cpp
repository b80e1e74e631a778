#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnostics/resolver.h"
#include "diagnostics/tests/silent_dns.h"

namespace {

using kvn::net_diag::resolve_test_result;
using kvn::net_diag::resolver;
using kvn::net_diag::test_stopper;
using kvn::net_diag::testing::SilentDns;
using namespace std::chrono_literals;

std::vector<std::string> texts(const resolve_test_result& result) {
  std::vector<std::string> out;
  for (const auto& address : result.addresses) out.push_back(to_text(address));
  return out;
}

TEST(Resolver, ResolvesEveryAddressInThePlatformsOrder) {
  resolver r(nullptr);
  test_stopper stopper;
  struct Case {
    const wchar_t* host;
    std::uint16_t family;
    std::vector<std::string> addresses;
  } cases[] = {
      {L"localhost", 0, {"::1", "127.0.0.1"}},
      {L"localhost", 2, {"127.0.0.1"}},
      {L"localhost", 23, {"::1"}},
      {L"127.0.0.2", 0, {"127.0.0.2"}},
  };
  for (const Case& c : cases) {
    const resolve_test_result result = r.execute(c.host, 5000ms, c.family, stopper);
    EXPECT_EQ(result.code, 0) << c.family;
    EXPECT_EQ(texts(result), c.addresses) << c.family;
  }
}

TEST_F(SilentDns, ResolverTimeOutGives1460AndNoAddress) {
  resolver r(nullptr);
  test_stopper stopper;
  const auto start = std::chrono::steady_clock::now();
  const resolve_test_result result = r.execute(L"pending.kvn-test.invalid", 300ms, 0, stopper);
  EXPECT_EQ(result.code, 1460);
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SilentDns, StoppedResolutionGives1223WithoutWaitingForItsTimeOut) {
  resolver r(nullptr);
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before the call" : "stopped during the call");
    test_stopper stopper;
    if (stop_first) stopper.stop();
    std::thread stopping([&] {
      if (!stop_first) {
        std::this_thread::sleep_for(100ms);
        stopper.stop();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const resolve_test_result result = r.execute(L"pending.kvn-test.invalid", 20000ms, 0, stopper);
    const auto took = std::chrono::steady_clock::now() - start;
    stopping.join();
    EXPECT_EQ(result.code, 1223);
    EXPECT_TRUE(result.addresses.empty());
    // The pending query is cancelled, not left to run out its 20 seconds.
    EXPECT_LT(took, 5s);
  }
}

TEST(DnsServers, FollowTheSystemsListInOrder) {
  // GetNetworkParams reads the host's resolv.conf; every IPv4 server and every IPv6
  // server that fits the system's 16-character text appears, in order.
  std::ifstream file("/etc/resolv.conf");
  std::vector<std::string> expected;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (words >> keyword >> value && keyword == "nameserver" && value.size() < 16) expected.push_back(value);
  }
  const auto servers = kvn::net_diag::get_dns_servers();
  std::vector<std::string> found;
  for (const auto& server : servers) found.push_back(to_text(server));
  if (expected.empty()) {
    // The system's first, embedded entry is reported even without a server.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers.front().family, 0);
  } else {
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
