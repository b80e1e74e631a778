// What outlives what: a caller's asynchronous call state after the call reads as
// complete, the I/O thread while descriptors run out, a client process that died during
// its call, and a context handle issued by a call that outlived its interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "platform/sync/event.h"
#include "testing/child_process.h"

using kvn::testing::child_process;
using namespace rpc_test;

namespace {

// A meeting point between a runtime thread (in a hook or a routine) and the test.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int reached = 0;
  bool open = false;

  // Runtime side: says it is here, then waits (bounded) for the test to let it go on.
  void arrive_and_wait() {
    std::unique_lock lock(mu);
    ++reached;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  bool wait_reached(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached >= count; });
  }
  void reset() {
    std::lock_guard lock(mu);
    reached = 0;
    open = false;
  }
  void let_go() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// --- an asynchronous call state freed as soon as the call reads as complete ----------------

gate g_complete_gate;

TEST(RpcLifetime, AsyncCallStateMayBeFreedOnceTheCallReadsAsComplete) {
  const std::wstring name = unique_name(L"asyncfree");
  ASSERT_EQ(serve(name), RPC_S_OK);
  RPC_BINDING_HANDLE h = bind_to(name);
  LONG result = 0;
  ASSERT_EQ(Sleep(h, 0, &result), RPC_S_OK);  // connected

  auto* state = new RPC_ASYNC_STATE;
  ASSERT_EQ(RpcAsyncInitializeHandle(state, sizeof(RPC_ASYNC_STATE)), RPC_S_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  state->NotificationType = RpcNotificationTypeEvent;
  state->u.hEvent = event;
  g_complete_gate.reset();
  kvn::platform::rpc::set_async_complete_hook_for_tests([] { g_complete_gate.arrive_and_wait(); });
  LONG async_result = -1;
  ASSERT_EQ(SleepAsync(state, h, 0, &async_result), RPC_S_OK);

  // The completing thread stands between marking the call complete and notifying. A
  // client that polls sees the call complete, takes its result and frees what it gave.
  ASSERT_TRUE(g_complete_gate.wait_reached(1));
  kvn::platform::rpc::set_async_complete_hook_for_tests(nullptr);
  EXPECT_EQ(RpcAsyncGetCallStatus(state), RPC_S_OK);
  LONG reply = -1;
  EXPECT_EQ(RpcAsyncCompleteCall(state, &reply), RPC_S_OK);
  EXPECT_EQ(reply, 0);
  delete state;
  CloseHandle(event);
  g_complete_gate.let_go();

  // The next call on the connection is read once the completing thread has let go of
  // the reading role, so its notification has ended by then (ASan sees any use of the
  // freed state).
  EXPECT_EQ(Sleep(h, 0, &result), RPC_S_OK);
  RpcBindingFree(&h);
}

// --- descriptors run out while a connection waits to be accepted ----------------------------

std::mutex g_accept_mu;
std::condition_variable g_accept_failed;
int g_accept_failures = 0;

TEST(RpcLifetime, AcceptBacksOffWhileDescriptorsRunOutAndResumesAfterwards) {
  KVN_TEST_IN_OWN_PROCESS();
  const std::wstring name = unique_name(L"emfile");
  ASSERT_EQ(serve(name), RPC_S_OK);
  RPC_BINDING_HANDLE h = bind_to(name);
  LONG result = 0;
  ASSERT_EQ(Sleep(h, 0, &result), RPC_S_OK);  // this connection exists before the shortage

  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  // The runtime's own address of the endpoint, whatever the length of the machine
  // folder's path.
  sockaddr_un addr{};
  unsigned length = 0;
  ASSERT_TRUE(kvn::platform::rpc::detail::endpoint_address(name, &addr, &length));

  kvn::platform::rpc::set_accept_failure_hook_for_tests([](int) {
    std::lock_guard lock(g_accept_mu);
    ++g_accept_failures;
    g_accept_failed.notify_all();
  });
  // Accepting fails as when descriptors have run out; the connection stays queued by the
  // kernel, so the listener stays readable. Each call below wakes the I/O thread; one that
  // went back to accepting at every wake would fail once more per call at least.
  kvn::platform::rpc::set_accept_fault_for_tests(EMFILE);
  const int connected = ::connect(waiting, reinterpret_cast<const sockaddr*>(&addr), length);
  bool first_failure_seen = false;
  {
    std::unique_lock lock(g_accept_mu);
    first_failure_seen = g_accept_failed.wait_for(lock, std::chrono::seconds(60), [] { return g_accept_failures > 0; });
  }
  int failures_before = 0;
  {
    std::lock_guard lock(g_accept_mu);
    failures_before = g_accept_failures;
  }
  const auto calls_started = std::chrono::steady_clock::now();
  std::vector<RPC_STATUS> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(Sleep(h, 0, &result));
  const auto calls_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - calls_started);
  int failures;
  {
    std::lock_guard lock(g_accept_mu);
    failures = g_accept_failures - failures_before;
  }
  kvn::platform::rpc::set_accept_fault_for_tests(0);
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(calls, std::vector<RPC_STATUS>(5, RPC_S_OK));
  EXPECT_TRUE(first_failure_seen) << "the queued connection was never tried";
  // One more try per call that wakes the I/O thread and one per pause at most: a loop that
  // went straight back to accepting failed thousands of times in the same calls.
  EXPECT_LE(failures, 5 + 2 + static_cast<int>(calls_took.count() / 100)) << "in " << calls_took.count() << " ms";
  // Accepting works again: a new client is accepted and served.
  RPC_BINDING_HANDLE fresh = bind_to(name);
  EXPECT_EQ(Sleep(fresh, 0, &result), RPC_S_OK);
  kvn::platform::rpc::set_accept_failure_hook_for_tests(nullptr);
  RpcBindingFree(&fresh);
  RpcBindingFree(&h);
  ::close(waiting);
}

// --- interfaces of these tests ------------------------------------------------------------

// PidIfc {7b3c6f10-0e5d-4c1a-9a77-3f0f5d2b8c11} v1.0: 0 void PeerPid(h)
// CtxIfc {7b3c6f10-0e5d-4c1a-9a77-3f0f5d2b8c12} v1.0: 0 long OpenAfterUnregister(h, [in] long tag, [out] ctx*)
constexpr RPC_SYNTAX_IDENTIFIER pid_id = {
    {0x7b3c6f10, 0x0e5d, 0x4c1a, {0x9a, 0x77, 0x3f, 0x0f, 0x5d, 0x2b, 0x8c, 0x11}}, {1, 0}};
constexpr RPC_SYNTAX_IDENTIFIER ctx_id = {
    {0x7b3c6f10, 0x0e5d, 0x4c1a, {0x9a, 0x77, 0x3f, 0x0f, 0x5d, 0x2b, 0x8c, 0x12}}, {1, 0}};
RPC_CLIENT_INTERFACE pid_client = {sizeof(RPC_CLIENT_INTERFACE), pid_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};
RPC_CLIENT_INTERFACE ctx_client = {sizeof(RPC_CLIENT_INTERFACE), ctx_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};

gate g_pid_gate;
std::mutex g_pid_mu;
std::condition_variable g_pid_cv;
std::optional<RPC_STATUS> g_pid_before, g_pid_after;
ULONG g_pid_value = 0;

// Reads the caller's pid, waits until the test has ended the caller, reads it again.
void stub_peer_pid(server_call& call) {
  if (!call.in().finish()) return;
  ULONG pid = 0;
  const RPC_STATUS before = I_RpcBindingInqLocalClientPID(nullptr, &pid);
  {
    std::lock_guard lock(g_pid_mu);
    g_pid_before = before;
    g_pid_value = pid;
  }
  g_pid_gate.arrive_and_wait();
  ULONG later = 0;
  const RPC_STATUS after = I_RpcBindingInqLocalClientPID(nullptr, &later);
  {
    std::lock_guard lock(g_pid_mu);
    g_pid_after = after;
  }
  g_pid_cv.notify_all();
}

void stub_open_after_unregister(server_call& call);

const RPC_SERVER_STUB pid_stubs[] = {&stub_peer_pid};
const RPC_DISPATCH_TABLE pid_table = {1, pid_stubs, 0};
RPC_SERVER_INTERFACE pid_server = {sizeof(RPC_SERVER_INTERFACE), pid_id, {}, &pid_table, 0, nullptr, &test_epv,
                                   nullptr, 0};
const RPC_SERVER_STUB ctx_stubs[] = {&stub_open_after_unregister};
const RPC_DISPATCH_TABLE ctx_table = {1, ctx_stubs, 0};
RPC_SERVER_INTERFACE ctx_server = {sizeof(RPC_SERVER_INTERFACE), ctx_id, {}, &ctx_table, 0, nullptr, &test_epv,
                                   nullptr, 0};

// The interface is unregistered (running its handles down) while this call runs, before
// the call issues its handle.
void stub_open_after_unregister(server_call& call) {
  LONG tag = 0;
  call.in().get_long(tag);
  if (!call.in().finish()) return;
  RpcServerUnregisterIfEx(&ctx_server, nullptr, 1);
  server_context ctx;
  ctx.value = new LONG(tag);
  call.out().put_context(ctx, &rundown);
  call.out().put_long(0);
}

// --- a client that died during its call ---------------------------------------------------

KVN_TEST_CHILD(rpc_pid_client) {
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  client_call call(h, &pid_client, 0);
  call.invoke();  // killed meanwhile
  return 0;
}

TEST(RpcLifetime, ClientPidIsAnErrorOnceTheClientHasEnded) {
  const std::wstring name = unique_name(L"peerpid");
  ASSERT_EQ(serve(name), RPC_S_OK);
  const RPC_STATUS reg =
      RpcServerRegisterIf2(&pid_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  ASSERT_TRUE(reg == RPC_S_OK || reg == RPC_S_ALREADY_REGISTERED) << reg;
  {
    std::lock_guard lock(g_pid_mu);
    g_pid_before.reset();
    g_pid_after.reset();
  }
  g_pid_gate.reset();
  auto client = child_process::start("rpc_pid_client", {kvn::platform::to_utf8(name)});
  ASSERT_TRUE(g_pid_gate.wait_reached(1));
  {
    std::lock_guard lock(g_pid_mu);
    EXPECT_EQ(g_pid_before, RPC_S_OK);
    EXPECT_EQ(g_pid_value, static_cast<ULONG>(client.pid()));
  }
  client.kill(SIGKILL);
  client.wait();  // reaped: its pid may now name another process
  g_pid_gate.let_go();
  std::unique_lock lock(g_pid_mu);
  ASSERT_TRUE(g_pid_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_pid_after.has_value(); }));
  EXPECT_EQ(g_pid_after, RPC_S_CALL_FAILED);
}

// --- a context handle issued after its interface was unregistered ---------------------------

TEST(RpcLifetime, HandleIssuedAfterItsInterfaceWasUnregisteredIsRunDownWhenTheCallEnds) {
  const std::wstring name = unique_name(L"ctxafter");
  ASSERT_EQ(serve(name), RPC_S_OK);
  ASSERT_EQ(RpcServerRegisterIf2(&ctx_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr),
            RPC_S_OK);
  {
    std::lock_guard lock(state().mu);
    state().rundowns.clear();
  }
  RPC_BINDING_HANDLE h = bind_to(name);
  void* ctx = nullptr;
  LONG result = -1;
  {
    client_call call(h, &ctx_client, 0);
    call.in().put_long(41);
    ASSERT_EQ(call.invoke(), RPC_S_OK);
    call.out().get_context(&ctx);
    call.out().get_long(result);
    ASSERT_EQ(call.finish(), RPC_S_OK);
  }
  EXPECT_NE(ctx, nullptr);
  {
    // Run down before the reply was sent, while the connection still stands.
    std::lock_guard lock(state().mu);
    EXPECT_EQ(state().rundowns, std::vector<LONG>{41});
  }
  // The connection's end does not run it down again (its rundown frees the value, so a
  // second one is a double free).
  RpcSsDestroyClientContext(&ctx);
  RpcBindingFree(&h);
}

}  // namespace
