// Asynchronous calls: start failures, answers in time, and a peer that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/event_routing/rpc/async_call.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/tasklib/task_container.h"
#include "platform/base/utf16.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/heap.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {

using kvn::testing::child_process;
using testing::Announcement;
using testing::Binding;
using testing::CreateTestEndpoint;
using testing::StartAnnouncedChild;
using testing::UniqueName;
using namespace std::chrono_literals;

// Timeouts of the task library are counted in microseconds, so `kSecond / 2` is 500000, or half a
// second.
constexpr std::int64_t kSecond = 1000000;

// A peer whose ad-hoc procedure never completes (the call stays pending until the
// client gives up; the peer only answers when told to quit).
std::mutex g_pending_lock;
// Filled by the server stub on a runtime thread and counted by the child's main loop, so both take
// the lock. Entries are never completed or removed.
std::vector<PRPC_ASYNC_STATE> g_pending;

void NeverAnsweringAdHoc(kvn::platform::rpc::server_call& call) {
  const char* path = nullptr;
  const char* type = nullptr;
  const std::uint8_t* data = nullptr;
  const std::uint8_t* params = nullptr;
  ULONG length = 0, paramsLength = 0;
  // The arguments are read in the order the client's stub wrote them: path, type name, data,
  // parameters. Changing the order would misread the message.
  call.in().get_string(path);
  call.in().get_string(type);
  call.in().get_bytes(data, length);
  call.in().get_bytes(params, paramsLength);
  // A malformed message leaves nothing pending and is not announced, so the parent would not read
  // "arrived".
  if (!call.in().finish()) return;
  {
    std::lock_guard hold(g_pending_lock);
    // Turns the call asynchronous and keeps its state without completing it, so returning from
    // this stub sends no answer. The callback writes no results.
    g_pending.push_back(call.begin_async([](kvn::platform::rpc::arg_writer*, void*) {}));
  }
  // Said only after the state is stored, so a parent that has read "arrived" can rely on "count"
  // including this call.
  kvn::testing::child_say("arrived");
}

// The table has a single entry, so the ad-hoc send is procedure 0 of the interface.
const RPC_SERVER_STUB silent_stubs[] = {&NeverAnsweringAdHoc};
const RPC_DISPATCH_TABLE silent_table = {1, silent_stubs, 0};
int silent_epv = 0;
// Carries the identifier of the real ad-hoc interface, so the ordinary client code under test
// reaches this stub without knowing the difference.
RPC_SERVER_INTERFACE silent_server = {sizeof(RPC_SERVER_INTERFACE), AdHocEventIfc_Id, {}, &silent_table, 0, nullptr,
                                      &silent_epv, nullptr, 0};

KVN_TEST_CHILD(silent_adhoc_peer) {
  testing::ServeInterfaceAndAnnounce(kvn::platform::from_utf8(argv[1]), silent_server);
  // The peer lives until it hears "quit" or its input ends; the pending calls do not keep this
  // loop running.
  while (auto line = kvn::testing::child_hear()) {
    if (*line == "count") {
      std::lock_guard hold(g_pending_lock);
      kvn::testing::child_say("pending " + std::to_string(g_pending.size()));
    }
    if (*line == "quit") break;
  }
  return 0;
}

TEST(AsyncCall, PeerThatNeverAnswersEndsWithTimeoutAfterTheCancel) {
  const std::wstring name = UniqueName(L"silent");
  std::optional<child_process> child;
  // The child must be serving before the call starts, otherwise the start itself would fail and no
  // timeout would be tested.
  ASSERT_TRUE(StartAnnouncedChild(child, "silent_adhoc_peer", {kvn::platform::to_utf8(name)}, "ready 0", 60s,
                                  Announcement::first_line));
  Binding binding(MakeFullEndpointDescr({name, Plain, GUID{}}, 0).stringBinding);
  auto container = kvn::tasklib::task_container::create();
  const auto started = std::chrono::steady_clock::now();
  auto [code, task] = CallSendAdHocEvent(RpcAsyncStateWithEvent(), binding.handle, "a.b", {"", nullptr, 0},
                                         {"", nullptr, 0}, container, kvn::threading::universal_timeout(kSecond / 2));
  // A zero code means only that the call was started; its outcome comes through the task.
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(task.wait(60 * kSecond));
  // 1460 is `ERROR_TIMEOUT`, which here stands in for the result the peer never gave.
  EXPECT_EQ(task.get(), 1460u);
  // The call limit is 500 ms; the 50 ms of slack allows for timer granularity, while an end well
  // before the limit still fails.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  // The call did reach the peer, which still holds it.
  EXPECT_EQ(child->read_line(60s).value_or("none"), "arrived");
  child->write_line("count");
  EXPECT_EQ(child->read_line(60s).value_or("none"), "pending 1");
  child->write_line("quit");
  EXPECT_EQ(child->wait_for(60s).value_or(-1), 0);
}

TEST(AsyncCall, StartThatFailsGivesTheCodeAndAnEndedTask) {
  Binding nowhere(MakeFullEndpointDescr({UniqueName(L"nobody"), Plain, GUID{}}, 0).stringBinding);
  auto container = kvn::tasklib::task_container::create();
  auto [code, task] = CallSendAdHocEvent(RpcAsyncStateWithEvent(), nowhere.handle, "a.b", {}, {}, container,
                                         kvn::threading::universal_timeout(10 * kSecond));
  EXPECT_EQ(code, static_cast<std::uint32_t>(RPC_S_SERVER_UNAVAILABLE));
  // A zero wait succeeds only if the task has already ended, so a failed start leaves the caller
  // nothing to wait for, and the task repeats the start's code.
  ASSERT_TRUE(task.wait(0));
  EXPECT_EQ(task.get(), code);
  // Without a context the start fails in the stub.
  auto [eventCode, eventTask] = CallSendEvent(RpcAsyncStateWithEvent(), nullptr, "a.b", {}, {}, container,
                                              kvn::threading::universal_timeout(10 * kSecond));
  // The null context is refused on the client's side before any message is sent, and the failure
  // is reported in the same way, as both code and task result.
  EXPECT_EQ(eventCode, static_cast<std::uint32_t>(RPC_X_SS_IN_NULL_CONTEXT));
  EXPECT_EQ(eventTask.get(), eventCode);
}

TEST(AsyncCall, AnswerInTimeGivesTheProceduresResult) {
  auto endpoint = CreateTestEndpoint({UniqueName(L"answers"), Plain, GUID{}});
  Binding binding(MakeFullEndpointDescr(endpoint->GetEndpointDescr(), 0).stringBinding);
  auto container = kvn::tasklib::task_container::create();
  RpcAsyncStateWithEvent state;
  // The runtime fills these when the call completes, so they must stay alive until the task has
  // ended.
  wire_out_data out, error;
  ASSERT_EQ(StartSendRequestWithoutContext5(state.get(), binding.handle, "a.b", {}, &out, &error, {}), RPC_S_OK);
  auto task = RegisterAsyncCompleteCall("CallSendRequest a.b", std::move(state), container,
                                        kvn::threading::universal_timeout(10 * kSecond));
  ASSERT_TRUE(task.wait(60 * kSecond));
  // 0x80004001 is `E_NOTIMPL`, the procedure's own answer. Getting it instead of 1460 shows that
  // the call completed and was not cut off by the 10 s limit.
  EXPECT_EQ(task.get(), 0x80004001u);
  EXPECT_EQ(task.get_task_ifc()->get_name(), "CallSendRequest a.b");
  // Besides the task's result, the container must become empty, so no helper task stays behind.
  EXPECT_TRUE(container->get_low_level()->wait(60 * kSecond, false));
  // The returned type names are on the process heap and belong to the caller, even when the answer
  // carries no data.
  HeapFree(GetProcessHeap(), 0, out.typeName);
  HeapFree(GetProcessHeap(), 0, error.typeName);
}

// A completion task cancelled before its call ended still ends the call: the state
// never outlives it in the runtime.
TEST(AsyncCall, CancelledCompletionLeavesNoPendingCall) {
  const std::wstring name = UniqueName(L"silent");
  std::optional<child_process> child;
  ASSERT_TRUE(StartAnnouncedChild(child, "silent_adhoc_peer", {kvn::platform::to_utf8(name)}, "ready 0", 60s,
                                  Announcement::first_line));
  Binding binding(MakeFullEndpointDescr({name, Plain, GUID{}}, 0).stringBinding);
  {
    // The inner scope destroys the task and its container before the peer is told to quit, while
    // the peer still holds the call.
    auto container = kvn::tasklib::task_container::create();
    auto [code, task] = CallSendAdHocEvent(RpcAsyncStateWithEvent(), binding.handle, "a.b", {}, {}, container,
                                           kvn::threading::universal_timeout(60 * kSecond));
    ASSERT_EQ(code, 0u);
    // Waiting for the arrival makes sure that the cancel meets a call already held by the peer,
    // not one still being sent.
    ASSERT_EQ(child->read_line(60s).value_or("none"), "arrived");
    // The call's own limit is 60 s, so a prompt end here comes from the cancel and not from the
    // timeout.
    EXPECT_TRUE(kvn::tasklib::cancel_and_wait(*container, 60 * kSecond));
  }
  child->write_line("quit");
  EXPECT_EQ(child->wait_for(60s).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
