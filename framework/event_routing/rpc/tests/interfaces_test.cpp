// The five interfaces: procedures reached through a real endpoint of this process.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/event_routing/rpc/async_call.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "platform/base/errors.h"
#include "platform/sync/wait.h"
#include "platform/system/heap.h"

namespace kvn::event_routing::rpc {
namespace {

using testing::Binding;
using testing::CreateTestEndpoint;
using testing::UniqueName;

// Calls the client stubs against an endpoint served by this same process, so arguments and results
// pass through the real runtime. A fresh endpoint with a unique name is made for each test, and
// its string binding is what the stubs connect to. Tests that need a context handle install a hook
// that issues one without a handshake; such a handle works in the runtime but is unknown to the
// connection records. The hook outlives a single test unless it is removed, which the tear-down
// does.
class RpcInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = CreateTestEndpoint({UniqueName(L"ifc"), Plain, GUID{}});
    full = MakeFullEndpointDescr(endpoint->GetEndpointDescr(), 0);
  }
  void TearDown() override { SetCreateSecureContextForTests(nullptr); }

  std::shared_ptr<IRpcEndpoint> endpoint;
  full_endpoint_descr full;
};

int g_issued = 0;
// The address serves merely as a non-null value for the server side of the handle; nothing is read
// through it.
void* IssueTestContext(handle_t, const wchar_t*, ULONG) { return &g_issued; }

TEST_F(RpcInterfaces, RequestWithoutContextIsNotImplementedWithEmptyOutputs) {
  Binding binding(full.stringBinding);
  RpcAsyncStateWithEvent state;
  // Outputs start with junk pointers and length 5, so the empty values checked below must have
  // been written by the call.
  wire_out_data out{reinterpret_cast<char*>(1), reinterpret_cast<std::uint8_t*>(1), 5};
  wire_out_data error = out;
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(StartSendRequestWithoutContext5(state.get(), binding.handle, "a.b", {"x", bytes, 3}, &out, &error,
                                            {"", bytes, 0}),
            RPC_S_OK);
  // The reply may be collected once the event is signalled; the call's own status and the
  // routine's answer are then checked separately.
  ASSERT_EQ(WaitForSingleObject(state.event(), 10000), WAIT_OBJECT_0);
  ULONG reply = 0;
  ASSERT_EQ(RpcAsyncCompleteCall(state.get(), &reply), RPC_S_OK);
  EXPECT_EQ(reply, 0x80004001u);
  for (wire_out_data* o : {&out, &error}) {
    ASSERT_NE(o->typeName, nullptr);
    EXPECT_STREQ(o->typeName, "");
    EXPECT_EQ(o->data, nullptr);
    EXPECT_EQ(o->length, 0u);
    // Even an empty type name is a heap block, and the caller has to free it.
    HeapFree(GetProcessHeap(), 0, o->typeName);
  }
}

TEST_F(RpcInterfaces, ContextHandleOfOneInterfaceIsRefusedByTheOthers) {
  SetCreateSecureContextForTests(&IssueTestContext);
  Binding binding(full.stringBinding);
  void* context = CreateSecureContext(SecureContextIfc::Ifc1, binding.handle, L"caller", 1);
  ASSERT_NE(context, nullptr);
  // Its own interface takes it: the handle is not a registered connection context.
  LONG result = 0;
  ASSERT_EQ(CallSendEvent1(context, "a.b", {}, {}, &result), RPC_S_OK);
  EXPECT_EQ(result, status_unknown_context);
  // The others refuse it in the runtime.
  wire_out_data newOut, newError;
  EXPECT_EQ(CallSendSnowball3(context, "a.b", {}, {}, &newOut, {}, &newError, {}, &result), RPC_X_SS_CONTEXT_MISMATCH);
  RpcAsyncStateWithEvent state;
  // An asynchronous start succeeds although the handle is wrong; the mismatch shows up when the
  // call is completed, unlike the synchronous stub above, which returns it directly.
  EXPECT_EQ(StartSendEvent5(state.get(), context, "a.b", {}, {}), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(state.event(), 10000), WAIT_OBJECT_0);
  ULONG reply = 0;
  EXPECT_EQ(RpcAsyncCompleteCall(state.get(), &reply), RPC_X_SS_CONTEXT_MISMATCH);
  // Disconnect on its own interface clears the handle.
  EXPECT_TRUE(Disconnect(SecureContextIfc::Ifc1, &context));
  EXPECT_EQ(context, nullptr);
}

TEST_F(RpcInterfaces, RequestOnUnknownContextAnswersWithEmptyOutputs) {
  SetCreateSecureContextForTests(&IssueTestContext);
  Binding binding(full.stringBinding);
  void* context = CreateSecureContext(SecureContextIfc::Ifc1, binding.handle, L"caller", 1);
  ASSERT_NE(context, nullptr);
  wire_out_data out, error;
  LONG result = 0;
  ASSERT_EQ(CallSendRequest1(context, "a.b", {"t", nullptr, 0}, &out, &error, {}, &result), RPC_S_OK);
  EXPECT_EQ(result, status_unknown_context);
  for (wire_out_data* o : {&out, &error}) {
    ASSERT_NE(o->typeName, nullptr);
    EXPECT_STREQ(o->typeName, "");
    EXPECT_EQ(o->data, nullptr);
    HeapFree(GetProcessHeap(), 0, o->typeName);
  }
  // Drops the client's side of the handle without calling the server, so no disconnect routine is
  // involved.
  RpcSsDestroyClientContext(&context);
}

// Endpoint ids a caller hands over before any trust are bounded.
TEST_F(RpcInterfaces, OverlongEndpointIdsAreRefused) {
  SetCreateSecureContextForTests(&IssueTestContext);
  Binding binding(full.stringBinding);
  // An id of exactly the maximum length is the accepted boundary. The refused one drops one "x"
  // and adds a character that counts as two, giving maximum - 1 + 2 = maximum + 1.
  const std::wstring longest(max_peer_endpoint_id_length, L'x');
  void* accepted = CreateSecureContext(SecureContextIfc::Ifc3, binding.handle, longest.c_str(), 1);
  EXPECT_NE(accepted, nullptr);
  // A character outside the BMP counts twice.
  const std::wstring tooLong = longest.substr(1) + L"\U0001F600";
  SetLastError(0);
  EXPECT_EQ(CreateSecureContext(SecureContextIfc::Ifc3, binding.handle, tooLong.c_str(), 1), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // refused by the server, not failed in the runtime
  if (accepted != nullptr) RpcSsDestroyClientContext(&accepted);
}

TEST_F(RpcInterfaces, ClientStubsReportRuntimeFailuresThroughTheLastError) {
  // Making a binding to a name nobody serves succeeds; the failure appears with the first call
  // through it.
  Binding nowhere(MakeFullEndpointDescr({UniqueName(L"nobody"), Plain, GUID{}}, 0).stringBinding);
  SetLastError(0);
  EXPECT_FALSE(Ping(nowhere.handle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  SetLastError(0);
  EXPECT_EQ(CreateSecureContext(SecureContextIfc::Ifc5, nowhere.handle, L"me", 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_FALSE(ConfirmSecureContext(nowhere.handle, 1));
  // Without a context there is nothing to call: the disconnect reports false and the resend
  // request answers with a failure code.
  void* none = nullptr;
  EXPECT_FALSE(Disconnect(SecureContextIfc::Ifc3, &none));
  EXPECT_EQ(AskForResending(nullptr, "[event]a.*", L"me", 0), 0x80004005u);
  // A served endpoint answers the ping.
  Binding served(full.stringBinding);
  EXPECT_TRUE(Ping(served.handle));
}

}  // namespace
}  // namespace kvn::event_routing::rpc
