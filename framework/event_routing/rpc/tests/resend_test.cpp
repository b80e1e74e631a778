// Resend subscriptions of peers as the server half sees them: full paths, permissions,
// one target per peer, and what a closed connection leaves.
#include <gtest/gtest.h>

#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/full_path.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"

namespace kvn::event_routing::rpc {
namespace {

using testing::UniqueName;

// Holds the endpoint as its implementation class, so a test can play the server half directly:
// Connection() stands for a peer, AskForResendingServerImpl takes its subscription, and Targets()
// counts what is then registered for one kind and mask.
class ResendSubscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = std::dynamic_pointer_cast<impl::RpcEndpoint>(testing::CreateTestEndpoint({UniqueName(L"rs"), Plain, GUID{}}));
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null endpoint.
    ASSERT_NE(endpoint, nullptr);
    endpoint->AddAcceptedEventMask("*");
    endpoint->AddAcceptedRequestOrSnoowballMask("*");
  }
  impl::ConnectionContextData Connection(std::uint64_t id) {
    return impl::ConnectionContextData(nullptr, endpoint, 1234, id);
  }
  std::size_t Targets(notification_type kind, const std::string& mask) {
    return endpoint->GetResenders(kind, mask).size();
  }
  std::shared_ptr<impl::RpcEndpoint> endpoint;
};

TEST_F(ResendSubscriptions, FullPathsNameTheirKinds) {
  struct Case {
    const char* fullPath;
    bool event, request, snowball;
  };
  // Each case has a mask of its own, so counts do not add up across cases. A list in brackets
  // picks the kinds: "[request;snowball]a2.*" gives 0 event, 1 request and 1 snowball target. No
  // brackets, an empty list or the unknown name "evt" give all three.
  const Case cases[] = {{"[event]a1.*", true, false, false},
                        {"[request;snowball]a2.*", false, true, true},
                        {"a3.*", true, true, true},
                        {"[]a4.*", true, true, true},
                        {"[evt]a5.*", true, true, true}};
  auto connection = Connection(1);
  for (const Case& c : cases) {
    ASSERT_EQ(endpoint->AskForResendingServerImpl(&connection, c.fullPath, L"peer", 0, 0), 0u) << c.fullPath;
    std::string kinds, mask;
    // Targets are looked up by the mask without its bracket part; `kinds` is filled but not
    // checked.
    kvn::event_routing::ParseFullPath(c.fullPath, kinds, mask);
    EXPECT_EQ(Targets(notification_type::event, mask), c.event ? 1u : 0u) << c.fullPath;
    EXPECT_EQ(Targets(notification_type::request, mask), c.request ? 1u : 0u) << c.fullPath;
    EXPECT_EQ(Targets(notification_type::snowball, mask), c.snowball ? 1u : 0u) << c.fullPath;
  }
  // A missing ']' is a failure, not a subscription.
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&connection, "[event", L"peer", 0, 0), 0x80004005u);
}

TEST_F(ResendSubscriptions, PermissionsOnceSetAreTheOnlyOnes) {
  auto connection = Connection(2);
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&connection, "[event]app.*", L"peer", 0, 0), 0u);
  // Before this call app.* was accepted although no permission had been added. Afterwards the
  // permissions count as set though none is there, so other.* is refused with 0x80070005
  // (E_ACCESSDENIED) and leaves no target.
  endpoint->ClearAllowedResendingMasks();
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&connection, "[event]other.*", L"peer", 0, 0), 0x80070005u);
  EXPECT_EQ(Targets(notification_type::event, "other.*"), 0u);
  endpoint->AddAllowedEventResendingMask("other.*");
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&connection, "[event]other.*", L"peer", 0, 0), 0u);
  // Events and requests where only events are permitted: neither is registered.
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&connection, "[event;request]other.x", L"peer", 0, 0), 0x80070005u);
  EXPECT_EQ(Targets(notification_type::event, "other.x"), 0u);
}

// Two connections ask for app.*, the first of them twice, which gives 2 targets and not 3. Closing
// the second takes its targets from both masks: app.* falls to 1 and solo.* to 0.
TEST_F(ResendSubscriptions, OneTargetPerPeerAndTheClosedConnectionLosesIts) {
  auto first = Connection(3);
  auto second = Connection(4);
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&first, "[event]app.*", L"one", 0, 0), 0u);
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&first, "[event]app.*", L"one", 0, 0), 0u);
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&second, "[event]app.*", L"two", 0, 0), 0u);
  EXPECT_EQ(endpoint->AskForResendingServerImpl(&second, "[event]solo.*", L"two", 0, 0), 0u);
  EXPECT_EQ(Targets(notification_type::event, "app.*"), 2u);
  endpoint->UnregisterResendToByConnectionContext(second);
  EXPECT_EQ(Targets(notification_type::event, "app.*"), 1u);
  EXPECT_EQ(Targets(notification_type::event, "solo.*"), 0u);
  // Only solo.* has lost its last target, so one resender is removed; app.* still serves the first
  // connection.
  const auto removed = endpoint->RemoveEmptyResenders();
  EXPECT_EQ(removed.size(), 1u);
  // The owner's own targets are never duplicates.
  endpoint->ResendEventsTo("own.*", {L"t", Plain, GUID{}}, {});
  endpoint->ResendEventsTo("own.*", {L"t", Plain, GUID{}}, {});
  EXPECT_EQ(Targets(notification_type::event, "own.*"), 2u);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
