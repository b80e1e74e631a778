// Where an asynchronous call's notification routine runs: on a thread of the runtime,
// never on the thread that reads the connection's replies (a synchronous call on the
// same binding is answered while the routine runs) and never on another caller's
// thread inside that caller's synchronous call. And which notification types a call
// may start with: those the runtime gives (none, an event, a routine); the others are
// refused before anything is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/rpc/tests/raw_server.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

using namespace rpc_test;

namespace {

constexpr auto generous = std::chrono::seconds(60);
// How long the routine waits for what the test gives it once the synchronous call has
// returned: a routine that runs inside that call (or holds its reply up) waits it out.
constexpr auto routine_wait = std::chrono::seconds(10);
constexpr LONG async_tag = 7101, sync_tag = 7102;

// What the routine of the asynchronous call saw.
struct routine_record {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  pid_t thread = 0;
  bool got = false;              // its wait ended with what it waited for
  bool caller_returned = false;  // the synchronous call had returned by then
};

// The two things a routine may wait for that the synchronous call's caller gives only
// once its call has returned: an event it sets, and a lock it holds across the call (a
// recursive one, as a critical section is: a routine that ran on the caller's thread
// would enter it at once).
event_flag* g_event = nullptr;
std::recursive_timed_mutex g_lock;
std::atomic<bool> g_caller_returned{false};
routine_record g_record;

void note(bool got) {
  std::lock_guard lock(g_record.mu);
  g_record.done = true;
  g_record.thread = ::gettid();
  g_record.got = got;
  g_record.caller_returned = g_caller_returned.load();
  g_record.cv.notify_all();
}

void wait_for_event(PRPC_ASYNC_STATE, void*, RPC_ASYNC_EVENT) { note(g_event->wait(routine_wait)); }

void wait_for_lock(PRPC_ASYNC_STATE, void*, RPC_ASYNC_EVENT) {
  const bool got = g_lock.try_lock_for(routine_wait);
  note(got);
  if (got) g_lock.unlock();
}

struct routine_row {
  const char* name;
  RPCNOTIFICATION_ROUTINE routine;
  bool lock_across_call;  // the caller holds g_lock across its synchronous call
};

TEST(RpcNotificationRoutine, RunsOnARuntimeThreadWhileAnotherCallerIsAnswered) {
  const routine_row rows[] = {
      {"the routine waits for an event the caller sets after its call", &wait_for_event, false},
      {"the routine waits for a lock the caller holds across its call", &wait_for_lock, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    event_flag event;
    g_event = &event;
    g_caller_returned = false;
    {
      std::lock_guard lock(g_record.mu);
      g_record.done = g_record.got = g_record.caller_returned = false;
      g_record.thread = 0;
    }
    // The asynchronous call's reply and the synchronous call's are written back to back,
    // once the synchronous call's request has arrived.
    const std::wstring name = unique_name(L"[notify]");
    raw_server server(name, [](raw_server& s, const raw_server::request& r) {
      if (r.tag() != sync_tag) return;
      std::string both;
      for (const auto& logged : s.log())
        if (logged.tag() == async_tag)
          both += raw_server::reply_frame(logged.header.call_id, raw_server::tagged_reply(async_tag, 1));
      both += raw_server::reply_frame(r.header.call_id, raw_server::tagged_reply(sync_tag, 1));
      s.write(r.connection, both);
    });
    ASSERT_TRUE(server.listening());
    RPC_BINDING_HANDLE h = bind_to(name);
    // The limit only catches a hang.
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);

    RPC_ASYNC_STATE state{};
    RpcAsyncInitializeHandle(&state, sizeof state);
    state.NotificationType = RpcNotificationTypeCallback;
    state.u.NotificationRoutine = row.routine;
    LONG async_result = 0;
    ASSERT_EQ(tagged_start(&state, h, async_tag, &async_result), RPC_S_OK);
    ASSERT_TRUE(server.wait_for_requests(1));

    std::unique_lock<std::recursive_timed_mutex> held(g_lock, std::defer_lock);
    if (row.lock_across_call) held.lock();
    std::vector<LONG> reply;
    const RPC_STATUS status = tagged_call(h, sync_tag, 1, &reply);
    g_caller_returned = true;
    const pid_t caller = ::gettid();
    if (held.owns_lock()) held.unlock();
    event.set();

    EXPECT_EQ(status, RPC_S_OK);
    if (status == RPC_S_OK) {
      EXPECT_EQ(reply.at(0), sync_tag);
    }
    {
      std::unique_lock lock(g_record.mu);
      ASSERT_TRUE(g_record.cv.wait_for(lock, generous, [] { return g_record.done; }));
      EXPECT_TRUE(g_record.got) << "the routine's wait ran out: it held up the caller's call";
      EXPECT_TRUE(g_record.caller_returned) << "the routine got in before the caller's call returned";
      EXPECT_NE(g_record.thread, caller) << "the routine ran on the caller's thread";
    }
    EXPECT_EQ(RpcAsyncCompleteCall(&state, nullptr), RPC_S_OK);
    EXPECT_EQ(async_result, async_tag);
    RpcBindingFree(&h);
  }
}

std::counting_semaphore<16> g_completed{0};
std::binary_semaphore g_routine_ran{0};

void note_routine(PRPC_ASYNC_STATE, void*, RPC_ASYNC_EVENT) { g_routine_ran.release(); }

TEST(RpcNotificationType, OnlyThoseTheRuntimeGivesStartACall) {
  // The type as the integer the caller stores (any value may be there).
  using raw_type = std::underlying_type_t<RPC_NOTIFICATION_TYPES>;
  struct row {
    const char* name;
    raw_type type;
    RPC_STATUS started;
  };
  const row rows[] = {
      {"none", RpcNotificationTypeNone, RPC_S_OK},
      {"an event", RpcNotificationTypeEvent, RPC_S_OK},
      {"an APC", RpcNotificationTypeApc, RPC_S_CANNOT_SUPPORT},
      {"an I/O completion port", RpcNotificationTypeIoc, RPC_S_CANNOT_SUPPORT},
      {"a window message", RpcNotificationTypeHwnd, RPC_S_CANNOT_SUPPORT},
      {"a routine", RpcNotificationTypeCallback, RPC_S_OK},
      {"the value after the list", 6, RPC_S_INVALID_ARG},
      {"a value far past it", static_cast<raw_type>(0x40000000), RPC_S_INVALID_ARG},
      {"all bits set", static_cast<raw_type>(-1), RPC_S_INVALID_ARG},
  };
  // Every request is answered with its own tag at once.
  const std::wstring name = unique_name(L"[types]");
  raw_server server(name, [](raw_server& s, const raw_server::request& r) {
    s.write(r.connection, raw_server::reply_frame(r.header.call_id, raw_server::tagged_reply(r.tag(), 1)));
  });
  ASSERT_TRUE(server.listening());
  RPC_BINDING_HANDLE h = bind_to(name);
  ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
  kvn::platform::rpc::set_async_complete_hook_for_tests([] { g_completed.release(); });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LONG tag = 7200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++tag;
    const std::size_t requests_before = server.log().size();
    ResetEvent(event);
    RPC_ASYNC_STATE state{};
    RpcAsyncInitializeHandle(&state, sizeof state);
    std::memcpy(&state.NotificationType, &row.type, sizeof row.type);
    if (row.type == RpcNotificationTypeEvent) state.u.hEvent = event;
    if (row.type == RpcNotificationTypeCallback) state.u.NotificationRoutine = &note_routine;
    LONG result = 0;
    const RPC_STATUS started = tagged_start(&state, h, tag, &result);
    EXPECT_EQ(started, row.started);
    if (started == RPC_S_OK) {
      // Completed before the call state goes, whatever the row expected.
      ASSERT_TRUE(g_completed.try_acquire_for(generous));
      if (row.type == RpcNotificationTypeEvent) { EXPECT_EQ(WaitForSingleObject(event, 60'000), WAIT_OBJECT_0); }
      if (row.type == RpcNotificationTypeCallback) { EXPECT_TRUE(g_routine_ran.try_acquire_for(generous)); }
      EXPECT_EQ(RpcAsyncCompleteCall(&state, nullptr), RPC_S_OK);
      EXPECT_EQ(result, tag);
    } else {
      // Nothing was sent, nothing is pending: the binding's next call is the next request.
      EXPECT_EQ(state.RuntimeInfo, nullptr);
      std::vector<LONG> reply;
      EXPECT_EQ(tagged_call(h, tag, 1, &reply), RPC_S_OK);
      const auto log = server.log();
      ASSERT_EQ(log.size(), requests_before + 1);
      EXPECT_EQ(log.back().tag(), tag);
      EXPECT_EQ(result, 0);
    }
  }
  kvn::platform::rpc::set_async_complete_hook_for_tests(nullptr);
  CloseHandle(event);
  RpcBindingFree(&h);
}

}  // namespace
