// The network test executor: creation through the factory, forwarding to the
// tests it owns, and a prompt destruction while its packet-responder test is busy.
#include "diagnostics/network_test_executor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/core/exceptions.h"

namespace kvn::net_diag {
namespace {

using std::chrono::steady_clock;

class NetworkTestExecutorTest : public ::testing::Test {
 protected:
  // Nothing listens on the discard port of loopback: the configuration download
  // fails at once, and no traffic leaves the machine.
  void SetUp() override { detail::set_packet_responder_address_for_testing(L"127.0.0.1", 9); }
  void TearDown() override { detail::set_packet_responder_address_for_testing(L"", 0); }
};

TEST_F(NetworkTestExecutorTest, ForwardsEachOperationToItsTest) {
  diag_factory factory;
  auto executor = factory.create_test_executor(nullptr);
  ASSERT_NE(executor, nullptr);
  test_stopper stopper;

  const auto resolved = executor->resolve(L"localhost", std::chrono::milliseconds(5000), 0, stopper);
  EXPECT_EQ(resolved.code, 0);
  EXPECT_FALSE(resolved.addresses.empty());

  // A failed download leaves no configuration: the test is not found.
  const auto responder = executor->execute_packet_responder_test(L"network-diagnostics", L"missing", stopper);
  EXPECT_NE(responder.code, 0);

  // A web request to a closed loopback port fails in the result, not by throwing.
  const auto request = executor->send_request(L"http://127.0.0.1:9/", L"GET", {}, L"", stopper);
  EXPECT_NE(request.code, 0);
  EXPECT_EQ(request.http_status, 0);

  // An address without a family can't be traced: the traceroute's error passes.
  EXPECT_THROW(executor->trace_route(ip_address{}, stopper), kvn::exceptions::error);

  test_stopper stopped;
  stopped.stop();
  EXPECT_EQ(executor->ping(L"localhost", std::chrono::milliseconds(1000), 3, stopped).code, 1223);
}

TEST_F(NetworkTestExecutorTest, SeveralExecutorsLiveAtOnceAndEndPromptly) {
  diag_factory factory;
  const auto start = steady_clock::now();
  {
    auto first = factory.create_test_executor(nullptr);
    auto second = factory.create_test_executor(nullptr);
    first.reset();
    // The second one's Winsock start is its own.
    test_stopper stopper;
    EXPECT_EQ(second->resolve(L"localhost", std::chrono::milliseconds(5000), 0, stopper).code, 0);
  }
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kvn::net_diag
