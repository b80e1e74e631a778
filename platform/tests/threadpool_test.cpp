#include "platform/threads/threadpool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"
#include "platform/tests/named_record_support.h"
#include "testing/child_process.h"

namespace {

struct counter {
  std::atomic<int> signalled{0};
  std::atomic<int> timed_out{0};
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~counter() { CloseHandle(done); }
};

void count_callback(PVOID context, BOOLEAN fired) {
  auto* c = static_cast<counter*>(context);
  ++(fired ? c->timed_out : c->signalled);
  SetEvent(c->done);
}

TEST(RegisterWait, RepeatedWaitFiresOncePerSignalAndOnceOnlyStops) {
  counter c;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &count_callback, &c, INFINITE, WT_EXECUTEDEFAULT));
  for (int i = 1; i <= 3; ++i) {
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(c.done, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(c.signalled.load(), i);
  }
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));

  counter once;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &count_callback, &once, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(event);
  ASSERT_EQ(WaitForSingleObject(once.done, 30000), WAIT_OBJECT_0);
  SetEvent(event);
  // The wait is spent: the second signal stays in the event.
  EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(once.signalled.load(), 1);
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  CloseHandle(event);
}

TEST(RegisterWait, TimeoutCallsBackWithTimerOrWaitFiredTrue) {
  counter c;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &count_callback, &c, 20, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(c.done, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(c.timed_out.load(), 1);
  EXPECT_EQ(c.signalled.load(), 0);
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  CloseHandle(event);
}

// ---- Every registered wait of a wait thread gets its turn ----------------------------

void count_quietly(PVOID context, BOOLEAN) { static_cast<std::atomic<long>*>(context)->fetch_add(1); }

DWORD end_at_once(LPVOID) { return 0; }

struct lasting_signal {
  const char* name;
  bool ended_thread;  // else a manual-reset event left set
  ULONG flags;        // of the wait on it
};

void PrintTo(const lasting_signal& c, std::ostream* out) { *out << c.name; }

class WaitsBesideALastingSignal : public ::testing::TestWithParam<lasting_signal> {};

// B, registered first, waits on an object that stays signalled and so fires again and
// again; A waits on an event set once, C times out after 100 ms on an event never set. All
// three share one wait thread: A's callback and C's time-out each come within a second.
TEST_P(WaitsBesideALastingSignal, AnotherWaitsSignalAndTimeOutStillFire) {
  const lasting_signal& c = GetParam();
  HANDLE lasting = c.ended_thread ? CreateThread(nullptr, 0, &end_at_once, nullptr, 0, nullptr)
                                  : CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(lasting, nullptr);
  ASSERT_EQ(WaitForSingleObject(lasting, 60000), WAIT_OBJECT_0);
  HANDLE a_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<long> b_calls{0};
  counter a, timed;
  HANDLE b_wait = nullptr, a_wait = nullptr, c_wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&b_wait, lasting, &count_quietly, &b_calls, INFINITE, c.flags));
  ASSERT_TRUE(RegisterWaitForSingleObject(&a_wait, a_event, &count_callback, &a, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(RegisterWaitForSingleObject(&c_wait, never_set, &count_callback, &timed, 100, WT_EXECUTEONLYONCE));
  SetEvent(a_event);
  EXPECT_EQ(WaitForSingleObject(a.done, 1000), WAIT_OBJECT_0) << "B fired " << b_calls.load() << " times";
  EXPECT_EQ(WaitForSingleObject(timed.done, 1000), WAIT_OBJECT_0) << "B fired " << b_calls.load() << " times";
  EXPECT_EQ(a.signalled.load(), 1);
  EXPECT_EQ(timed.timed_out.load(), 1);
  EXPECT_EQ(timed.signalled.load(), 0);
  EXPECT_GT(b_calls.load(), 0);
  for (HANDLE wait : {b_wait, a_wait, c_wait}) EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  for (HANDLE h : {lasting, a_event, never_set}) CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Lasting, WaitsBesideALastingSignal,
    ::testing::Values(lasting_signal{"SetManualEventInPool", false, WT_EXECUTEDEFAULT},
                      lasting_signal{"SetManualEventInWaitThread", false, WT_EXECUTEINWAITTHREAD},
                      lasting_signal{"EndedThreadInPool", true, WT_EXECUTEDEFAULT},
                      lasting_signal{"EndedThreadInWaitThread", true, WT_EXECUTEINWAITTHREAD}),
    [](const ::testing::TestParamInfo<lasting_signal>& info) { return std::string(info.param.name); });

// A one-shot wait on a manual-reset event left set whose callback registers it again,
// as a one-shot wait's owner does to keep watching: each registration is released at
// its first look, again and again.
struct rearming_chain {
  std::mutex lock;
  HANDLE event = nullptr;  // left set
  HANDLE wait = nullptr;   // the current registration
  ULONG flags = 0;
  bool stopped = false;
  std::atomic<long> calls{0};
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set at its 10th call
  ~rearming_chain() { CloseHandle(running); }
};

void register_again(PVOID context, BOOLEAN) {
  auto* chain = static_cast<rearming_chain*>(context);
  if (chain->calls.fetch_add(1) == 9) SetEvent(chain->running);
  std::lock_guard hold(chain->lock);
  if (chain->stopped) return;
  UnregisterWait(chain->wait);  // ERROR_IO_PENDING: this callback runs
  if (!RegisterWaitForSingleObject(&chain->wait, chain->event, &register_again, chain, INFINITE,
                                   WT_EXECUTEONLYONCE | chain->flags))
    chain->wait = nullptr;
}

void set_called(PVOID context, BOOLEAN) { SetEvent(static_cast<HANDLE>(context)); }

// Beside chains registered again from their own callbacks, a repeating wait B on an
// auto-reset event set every 20 ms (the pace of the scenario) is called back for each
// set promptly: the chains' registrations, newer than B's last callback at every pass,
// fire after it. Unloaded, each set is called back within a few milliseconds; the bound
// allows for two busy cores (a starved B is never called back at all).
TEST(RegisterWait, WaitsRegisteredAgainFromTheirCallbacksLeaveARepeatingWaitItsTurn) {
  struct Case {
    const char* what;
    int chains;
    ULONG flags;  // of the chains and of B
  };
  const Case cases[] = {
      {"one chain, callbacks in the wait thread", 1, WT_EXECUTEINWAITTHREAD},
      {"eight chains, callbacks on pool threads", 8, WT_EXECUTEDEFAULT},
  };
  constexpr int kSets = 50;
  constexpr auto kPromptly = std::chrono::milliseconds(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE b_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b_called = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE lasting = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE b_wait = nullptr;
    std::vector<std::unique_ptr<rearming_chain>> chains;
    // However the case ends, the chains are stopped and every registration is gone
    // (with its callbacks) before the chains and the events are.
    struct ending {
      std::vector<std::unique_ptr<rearming_chain>>& chains;
      HANDLE& b_wait;
      std::array<HANDLE, 3> handles;
      ~ending() {
        for (const auto& chain : chains) {
          HANDLE last;
          {
            std::lock_guard hold(chain->lock);
            chain->stopped = true;
            last = chain->wait;
          }
          if (last != nullptr) {
            EXPECT_TRUE(UnregisterWaitEx(last, INVALID_HANDLE_VALUE));
          }
        }
        if (b_wait != nullptr) {
          EXPECT_TRUE(UnregisterWaitEx(b_wait, INVALID_HANDLE_VALUE));
        }
        for (HANDLE h : handles) CloseHandle(h);
      }
    } end{chains, b_wait, {b_event, b_called, lasting}};
    ASSERT_NE(b_event, nullptr);
    ASSERT_NE(b_called, nullptr);
    ASSERT_NE(lasting, nullptr);
    ASSERT_TRUE(RegisterWaitForSingleObject(&b_wait, b_event, &set_called, b_called, INFINITE, c.flags));
    for (int i = 0; i < c.chains; ++i) {
      chains.push_back(std::make_unique<rearming_chain>());
      rearming_chain& chain = *chains.back();
      chain.event = lasting;
      chain.flags = c.flags;
      std::lock_guard hold(chain.lock);
      ASSERT_TRUE(RegisterWaitForSingleObject(&chain.wait, lasting, &register_again, &chain, INFINITE,
                                              WT_EXECUTEONLYONCE | c.flags));
    }
    // The chains run before B's first set.
    for (const auto& chain : chains) ASSERT_EQ(WaitForSingleObject(chain->running, 60000), WAIT_OBJECT_0);
    int late = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < kSets; ++i) {
      Sleep(20);
      const auto set_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(SetEvent(b_event));
      ASSERT_EQ(WaitForSingleObject(b_called, 60000), WAIT_OBJECT_0) << "set " << i << " never called back";
      const auto took = std::chrono::steady_clock::now() - set_at;
      slowest = std::max(slowest, took);
      if (took > kPromptly) ++late;
    }
    EXPECT_EQ(late, 0) << "slowest: "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    for (const auto& chain : chains) EXPECT_GT(chain->calls.load(), kSets) << "the chain kept being called back";
  }
}

TEST(RegisterWait, BadArguments) {
  HANDLE wait = nullptr;
  EXPECT_FALSE(RegisterWaitForSingleObject(&wait, reinterpret_cast<HANDLE>(0x7ff12344), &count_callback, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(UnregisterWaitEx(reinterpret_cast<HANDLE>(0x7ff12344), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct blocking_callback {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> returned{false};
  ~blocking_callback() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

void block_until_released(PVOID context, BOOLEAN) {
  auto* b = static_cast<blocking_callback*>(context);
  SetEvent(b->entered);
  WaitForSingleObject(b->release, INFINITE);
  b->returned = true;
}

TEST(UnregisterWaitEx, InvalidHandleValueReturnsOnlyAfterTheRunningCallbackReturned) {
  blocking_callback b;
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &block_until_released, &b, INFINITE, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(b.entered, 30000), WAIT_OBJECT_0);

  HANDLE unregistered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> returned_when_done{false};
  std::thread unregister([&] {
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    returned_when_done = b.returned.load();
    SetEvent(unregistered);
  });
  EXPECT_EQ(WaitForSingleObject(unregistered, 100), WAIT_TIMEOUT);  // still blocked
  SetEvent(b.release);
  unregister.join();
  EXPECT_TRUE(returned_when_done.load());
  CloseHandle(unregistered);
  CloseHandle(event);
}

struct self_unregistering {
  HANDLE wait = nullptr;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL result = TRUE;
  DWORD error = 0;
  ~self_unregistering() { CloseHandle(done); }
};

void unregister_from_inside(PVOID context, BOOLEAN) {
  auto* s = static_cast<self_unregistering*>(context);
  while (s->wait == nullptr) std::this_thread::yield();  // the registering thread stores it
  s->result = UnregisterWaitEx(s->wait, nullptr);
  s->error = GetLastError();
  SetEvent(s->done);
}

TEST(UnregisterWaitEx, NullFromInsideTheCallbackReturnsAtOnce) {
  self_unregistering s;
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &unregister_from_inside, &s, INFINITE, WT_EXECUTEONLYONCE));
  __atomic_store_n(&s.wait, wait, __ATOMIC_SEQ_CST);
  ASSERT_EQ(WaitForSingleObject(s.done, 30000), WAIT_OBJECT_0);
  // The callback itself is still running, which the null form reports.
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.error, ERROR_IO_PENDING);
  CloseHandle(event);
}

TEST(UnregisterWaitEx, CompletionEventIsSignalledAfterTheCallbacks) {
  blocking_callback b;
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &block_until_released, &b, INFINITE, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(b.entered, 30000), WAIT_OBJECT_0);
  HANDLE completion = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(UnregisterWaitEx(wait, completion));
  EXPECT_EQ(WaitForSingleObject(completion, 0), WAIT_TIMEOUT);
  SetEvent(b.release);
  EXPECT_EQ(WaitForSingleObject(completion, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(b.returned.load());
  CloseHandle(completion);
  CloseHandle(event);
}

// A callback queued for a wait that took the object's state (a semaphore's count) and
// held by the hooks until UnregisterWaitEx disarmed the wait: it runs, as Windows
// documents for callbacks queued before the wait is unregistered. INVALID_HANDLE_VALUE
// returns once it ran; an event is set once it ran; null answers ERROR_IO_PENDING.
struct queued_callback_gate {
  std::mutex lock;
  std::condition_variable changed;
  bool queued = false, unregistered = false;
};
std::atomic<queued_callback_gate*> g_gate{nullptr};

void hold_queued_callback() {
  queued_callback_gate* gate = g_gate.load();
  if (gate == nullptr) return;
  std::unique_lock hold(gate->lock);
  gate->queued = true;
  gate->changed.notify_all();
  gate->changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate->unregistered; });
}

void note_unregistered() {
  queued_callback_gate* gate = g_gate.load();
  if (gate == nullptr) return;
  std::lock_guard hold(gate->lock);
  gate->unregistered = true;
  gate->changed.notify_all();
}

struct taken_count {
  std::atomic<int> calls{0};
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);    // the callback returns once set
  HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set as it returns
  ~taken_count() {
    CloseHandle(finish);
    CloseHandle(returned);
  }
};

void account_for_count(PVOID context, BOOLEAN timed_out) {
  auto* t = static_cast<taken_count*>(context);
  if (!timed_out) t->calls.fetch_add(1);
  WaitForSingleObject(t->finish, 60000);
  SetEvent(t->returned);
}

TEST(UnregisterWaitEx, ACallbackQueuedBeforeTheWaitWasUnregisteredRuns) {
  enum class form { wait_here, completion_event, null };
  struct Case {
    const char* what;
    form how;
    ULONG flags;
  };
  const Case cases[] = {
      {"INVALID_HANDLE_VALUE, repeating", form::wait_here, WT_EXECUTEDEFAULT},
      {"INVALID_HANDLE_VALUE, one-shot", form::wait_here, WT_EXECUTEONLYONCE},
      {"an event", form::completion_event, WT_EXECUTEDEFAULT},
      {"null", form::null, WT_EXECUTEDEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queued_callback_gate gate;
    taken_count t;
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    HANDLE completion = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(semaphore, nullptr);
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, semaphore, &account_for_count, &t, INFINITE, c.flags));
    struct unhook {
      ~unhook() {
        kvn::platform::detail::set_wait_callback_start_hook_for_testing(nullptr);
        kvn::platform::detail::set_wait_unregistered_hook_for_testing(nullptr);
        g_gate.store(nullptr);
      }
    } end_hooks;
    g_gate.store(&gate);
    kvn::platform::detail::set_wait_callback_start_hook_for_testing(&hold_queued_callback);
    kvn::platform::detail::set_wait_unregistered_hook_for_testing(&note_unregistered);
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    {
      std::unique_lock hold(gate.lock);
      ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate.queued; }));
    }
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "the wait took the count";
    switch (c.how) {
      case form::wait_here:
        SetEvent(t.finish);
        EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
        EXPECT_EQ(t.calls.load(), 1) << "returned before the queued callback ran";
        break;
      case form::completion_event:
        EXPECT_TRUE(UnregisterWaitEx(wait, completion));
        EXPECT_EQ(WaitForSingleObject(completion, 0), WAIT_TIMEOUT) << "set before the queued callback ran";
        SetEvent(t.finish);
        EXPECT_EQ(WaitForSingleObject(completion, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(t.calls.load(), 1);
        break;
      case form::null: {
        SetLastError(0);
        EXPECT_FALSE(UnregisterWaitEx(wait, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        SetEvent(t.finish);
        EXPECT_EQ(WaitForSingleObject(t.returned, 60000), WAIT_OBJECT_0) << "the queued callback never ran";
        EXPECT_EQ(t.calls.load(), 1);
        break;
      }
    }
    CloseHandle(completion);
    CloseHandle(semaphore);
  }
}

struct tp_record {
  std::atomic<int> calls{0};
  std::atomic<DWORD> last{0xDEAD};
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~tp_record() { CloseHandle(done); }
};

void tp_callback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT result) {
  auto* r = static_cast<tp_record*>(context);
  r->last = result;
  ++r->calls;
  SetEvent(r->done);
}

TEST(ThreadpoolWait, OneShotSignalTimeoutAndCancel) {
  tp_record r;
  PTP_WAIT wait = CreateThreadpoolWait(&tp_callback, &r, nullptr);
  ASSERT_NE(wait, nullptr);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  SetThreadpoolWait(wait, event, nullptr);
  SetEvent(event);
  ASSERT_EQ(WaitForSingleObject(r.done, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(r.last.load(), WAIT_OBJECT_0);

  // Not re-armed: a further signal stays in the event.
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(r.calls.load(), 1);

  // A relative timeout of 10 ms.
  FILETIME relative;
  std::int64_t ticks = -10 * 10000;
  relative.dwLowDateTime = static_cast<DWORD>(ticks);
  relative.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  SetThreadpoolWait(wait, event, &relative);
  ASSERT_EQ(WaitForSingleObject(r.done, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(r.last.load(), WAIT_TIMEOUT);

  // Disarmed with a null handle: no callback follows.
  SetThreadpoolWait(wait, event, nullptr);
  SetThreadpoolWait(wait, nullptr, nullptr);
  SetEvent(event);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  EXPECT_EQ(r.calls.load(), 2);
  CloseThreadpoolWait(wait);
  CloseHandle(event);
}

// A wait closed by its owner while its callback runs: the callback still sets its
// wait through the pointer it was given (re-arms it on a signalled object, with or
// without a time-out, or disarms it), which does nothing, and the wait is freed only
// after that callback returned. The build's sanitizers end the run on a use of the
// freed wait. The records are never destroyed, so that a call that should not come
// touches nothing freed either.
struct closed_wait_record {
  enum class then { rearm, rearm_with_timeout, disarm } what;
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second_call = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE object = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: an armed wait fires at once
  std::atomic<int> calls{0};
};

void set_after_close(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT) {
  auto* r = static_cast<closed_wait_record*>(context);
  if (++r->calls > 1) {
    SetEvent(r->second_call);
    return;
  }
  SetEvent(r->entered);
  WaitForSingleObject(r->closed, 60000);
  FILETIME timeout{};
  const std::int64_t ticks = -10000;  // 1 ms, relative
  timeout.dwLowDateTime = static_cast<DWORD>(ticks);
  timeout.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  switch (r->what) {
    case closed_wait_record::then::rearm: SetThreadpoolWait(wait, r->object, nullptr); break;
    case closed_wait_record::then::rearm_with_timeout: SetThreadpoolWait(wait, r->object, &timeout); break;
    case closed_wait_record::then::disarm: SetThreadpoolWait(wait, nullptr, nullptr); break;
  }
  SetEvent(r->returned);
}

TEST(ThreadpoolWait, ClosedWhileItsCallbackRunsOutlivesTheCallbackAndIsNeverArmedAgain) {
  using then = closed_wait_record::then;
  for (then what : {then::rearm, then::rearm_with_timeout, then::disarm}) {
    SCOPED_TRACE(static_cast<int>(what));
    // One record per case for the whole process, never freed: see above.
    static closed_wait_record* records[3] = {};
    closed_wait_record*& r = records[static_cast<int>(what)];
    if (r == nullptr) r = new closed_wait_record{what};
    for (HANDLE h : {r->entered, r->closed, r->returned, r->second_call}) ResetEvent(h);
    r->calls = 0;
    PTP_WAIT wait = CreateThreadpoolWait(&set_after_close, r, nullptr);
    ASSERT_NE(wait, nullptr);
    SetThreadpoolWait(wait, r->object, nullptr);
    ASSERT_EQ(WaitForSingleObject(r->entered, 60000), WAIT_OBJECT_0);
    CloseThreadpoolWait(wait);
    SetEvent(r->closed);
    ASSERT_EQ(WaitForSingleObject(r->returned, 60000), WAIT_OBJECT_0);
    // Re-armed on a signalled object, the wait would call back at once.
    EXPECT_EQ(WaitForSingleObject(r->second_call, 200), WAIT_TIMEOUT);
    EXPECT_EQ(r->calls.load(), 1);
  }
}

// ---- The pool starts every callback it is given ------------------------------------

// Callbacks of registered waits that each wait until `together` of them run at once (a
// barrier, open for 60 s at most, counted from the first start), then return.
struct pool_barrier {
  const int together;
  std::atomic<int> started{0}, running{0}, peak{0}, finished{0};
  HANDLE all_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE all_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int total = 0;
  std::once_flag first;
  std::chrono::steady_clock::time_point open_until;
  explicit pool_barrier(int n) : together(n) {}
  ~pool_barrier() {
    CloseHandle(all_started);
    CloseHandle(all_finished);
  }
  void arrive() {
    std::call_once(first, [&] { open_until = std::chrono::steady_clock::now() + std::chrono::seconds(60); });
    const int now_running = running.fetch_add(1) + 1;
    int seen = peak.load();
    while (now_running > seen && !peak.compare_exchange_weak(seen, now_running)) {
    }
    if (started.fetch_add(1) + 1 == together) SetEvent(all_started);
    const auto left = open_until - std::chrono::steady_clock::now();
    WaitForSingleObject(all_started,
                        static_cast<DWORD>(std::max<std::int64_t>(
                            0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    running.fetch_sub(1);
    if (finished.fetch_add(1) + 1 == total) SetEvent(all_finished);
  }
};

void meet_at_barrier(PVOID context, BOOLEAN) { static_cast<pool_barrier*>(context)->arrive(); }

// 520 one-shot waits on one event: 500 callbacks run at once (each waits until all 500
// have started), the other 20 wait in the pool's queue, never more than 500 run, and all
// 520 run.
TEST(ThreadPool, RunsFiveHundredBlockedCallbacksAtOnceAndQueuesTheRest) {
  constexpr int limit = 500;  // Windows' default pool's
  pool_barrier barrier(limit);
  barrier.total = limit + 20;
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> waits(static_cast<std::size_t>(barrier.total));
  for (HANDLE& wait : waits)
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, go, &meet_at_barrier, &barrier, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(barrier.all_finished, 120000), WAIT_OBJECT_0);
  EXPECT_EQ(barrier.peak.load(), limit) << "callbacks that ran at once at most";
  for (HANDLE wait : waits) EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  CloseHandle(go);
}

// Workers that ran a burst of blocked work leave once idle (the idle time shortened), all
// of them: nothing else of the tests keeps the pool busy.
TEST(ThreadPool, IdleWorkersLeave) {
  struct restore {
    ~restore() { kvn::platform::detail::set_pool_idle_timeout_for_testing(std::chrono::milliseconds(0)); }
  } end_short_idle;
  kvn::platform::detail::set_pool_idle_timeout_for_testing(std::chrono::milliseconds(50));
  auto barrier = std::make_shared<pool_barrier>(40);
  barrier->total = 40;
  for (int i = 0; i < barrier->total; ++i) kvn::platform::thread_pool::instance().submit([barrier] { barrier->arrive(); });
  ASSERT_EQ(WaitForSingleObject(barrier->all_finished, 120000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(barrier->all_started, 0), WAIT_OBJECT_0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  unsigned workers = kvn::platform::detail::pool_workers_for_testing();
  while (workers > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    workers = kvn::platform::detail::pool_workers_for_testing();
  }
  EXPECT_EQ(workers, 0u);
}

// ---- A count a wait took always reaches its callback ---------------------------------

// Holds the wait thread just after its wait took a count, at the round's chosen take,
// until the round's end form goes: the end then races the wait thread's next steps.
struct take_gate {
  std::mutex lock;
  std::condition_variable changed;
  int takes_before = -1;  // the takes to let pass before the one held; -1: none held
  bool held = false, go = false;
};
std::atomic<take_gate*> g_take_gate{nullptr};

void hold_a_take() {
  take_gate* gate = g_take_gate.load();
  if (gate == nullptr) return;
  std::unique_lock hold(gate->lock);
  if (gate->takes_before < 0 || gate->takes_before-- > 0) return;
  gate->held = true;
  gate->changed.notify_all();
  gate->changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate->go; });
}

// A repeating wait on a semaphore released N times, ended by each unregister or re-arm
// form while it takes the counts (right after a take held by the hook, a different one
// each round): the callbacks that ran and the counts left in the semaphore add up to N
// in every round. The records live as long as the process: a callback's last steps
// after its count may still run when a round ends.
struct count_record {
  std::mutex lock;
  std::condition_variable counted;
  int calls = 0;  // under lock
  std::atomic<bool> stop{false};
  std::atomic<HANDLE> semaphore{nullptr};

  void count() {
    std::lock_guard hold(lock);
    ++calls;
    counted.notify_all();
  }
  int calls_now() {
    std::lock_guard hold(lock);
    return calls;
  }
  // The calls once `expected` came, or 60 s passed.
  int calls_once(int expected) {
    std::unique_lock hold(lock);
    counted.wait_for(hold, std::chrono::seconds(60), [&] { return calls >= expected; });
    return calls;
  }
};

void count_registered(PVOID context, BOOLEAN timed_out) {
  if (!timed_out) static_cast<count_record*>(context)->count();
}

// A thread-pool wait's callback arms its wait again, as its owner does to keep waiting,
// until told to stop.
void count_and_rearm(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result) {
  auto* r = static_cast<count_record*>(context);
  if (!r->stop.load()) SetThreadpoolWait(wait, r->semaphore.load(), nullptr);
  if (result == WAIT_OBJECT_0) r->count();
}

enum class end_form {
  unregister_waiting,        // UnregisterWaitEx(INVALID_HANDLE_VALUE)
  unregister_with_event,     // UnregisterWaitEx(event)
  unregister_null,           // UnregisterWaitEx(NULL)
  unregister_wait,           // UnregisterWait
  disarm_and_wait,           // SetThreadpoolWait(NULL) + WaitForThreadpoolWaitCallbacks(FALSE)
  rearm_on_another_object,   // SetThreadpoolWait(an event never set)
  rearm_with_a_new_timeout,  // SetThreadpoolWait(the semaphore, an hour)
  close,                     // CloseThreadpoolWait
};

struct count_race_case {
  const char* what;
  end_form form;
  ULONG flags;  // for a registered wait
};

bool registered(end_form form) { return form <= end_form::unregister_wait; }

TEST(WaitCounts, EveryCountAWaitTookReachesItsCallbackWhateverEndsTheWait) {
  const count_race_case cases[] = {
      {"UnregisterWaitEx(INVALID_HANDLE_VALUE)", end_form::unregister_waiting, WT_EXECUTEDEFAULT},
      {"UnregisterWaitEx(event)", end_form::unregister_with_event, WT_EXECUTEDEFAULT},
      {"UnregisterWaitEx(NULL)", end_form::unregister_null, WT_EXECUTEDEFAULT},
      {"UnregisterWait", end_form::unregister_wait, WT_EXECUTEDEFAULT},
      {"UnregisterWaitEx(INVALID_HANDLE_VALUE), in the wait thread", end_form::unregister_waiting,
       WT_EXECUTEINWAITTHREAD},
      {"UnregisterWaitEx(event), in the wait thread", end_form::unregister_with_event, WT_EXECUTEINWAITTHREAD},
      {"UnregisterWaitEx(NULL), in the wait thread", end_form::unregister_null, WT_EXECUTEINWAITTHREAD},
      {"UnregisterWait, in the wait thread", end_form::unregister_wait, WT_EXECUTEINWAITTHREAD},
      {"SetThreadpoolWait(NULL), WaitForThreadpoolWaitCallbacks(FALSE)", end_form::disarm_and_wait, 0},
      {"SetThreadpoolWait(another object)", end_form::rearm_on_another_object, 0},
      {"SetThreadpoolWait(a new time-out)", end_form::rearm_with_a_new_timeout, 0},
      {"CloseThreadpoolWait", end_form::close, 0},
  };
  constexpr int rounds = 1000;
  static count_record records[std::size(cases)];
  static take_gate gate;  // a wait thread may still be leaving the hook as the test ends
  struct unhook {
    ~unhook() {
      kvn::platform::detail::set_wait_took_hook_for_testing(nullptr);
      g_take_gate.store(nullptr);
    }
  } end_hook;
  g_take_gate.store(&gate);
  kvn::platform::detail::set_wait_took_hook_for_testing(&hold_a_take);
  HANDLE completion = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FILETIME an_hour{};
  const std::int64_t hour_ticks = -3600LL * 10000000LL;  // relative
  an_hour.dwLowDateTime = static_cast<DWORD>(hour_ticks);
  an_hour.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(hour_ticks) >> 32);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const count_race_case& c = cases[k];
    count_record& r = records[k];
    SCOPED_TRACE(c.what);
    for (int round = 0; round < rounds; ++round) {
      const LONG n = 1 + round % 20;
      HANDLE semaphore = CreateSemaphoreW(nullptr, 0, n, nullptr);
      ASSERT_NE(semaphore, nullptr);
      {
        std::lock_guard hold(r.lock);
        r.calls = 0;
      }
      r.stop = false;
      r.semaphore = semaphore;
      {
        std::lock_guard hold(gate.lock);
        gate.takes_before = round % n;
        gate.held = gate.go = false;
      }
      HANDLE wait = nullptr;
      PTP_WAIT tp_wait = nullptr;
      if (registered(c.form)) {
        ASSERT_TRUE(RegisterWaitForSingleObject(&wait, semaphore, &count_registered, &r, INFINITE, c.flags));
      } else {
        tp_wait = CreateThreadpoolWait(&count_and_rearm, &r, nullptr);
        ASSERT_NE(tp_wait, nullptr);
        SetThreadpoolWait(tp_wait, semaphore, nullptr);
      }
      ASSERT_TRUE(ReleaseSemaphore(semaphore, n, nullptr));
      {
        std::unique_lock hold(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate.held; }));
        gate.go = true;
        gate.changed.notify_all();
      }
      bool settled = true;  // no callback queued or running any more
      switch (c.form) {
        case end_form::unregister_waiting: EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)); break;
        case end_form::unregister_with_event:
          EXPECT_TRUE(UnregisterWaitEx(wait, completion));
          EXPECT_EQ(WaitForSingleObject(completion, 60000), WAIT_OBJECT_0);
          break;
        case end_form::unregister_null:
        case end_form::unregister_wait:
          SetLastError(0);
          settled = c.form == end_form::unregister_null ? UnregisterWaitEx(wait, nullptr) : UnregisterWait(wait);
          if (!settled) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
          }
          break;
        case end_form::disarm_and_wait:
          SetThreadpoolWait(tp_wait, nullptr, nullptr);
          WaitForThreadpoolWaitCallbacks(tp_wait, FALSE);
          break;
        case end_form::rearm_on_another_object: SetThreadpoolWait(tp_wait, never_set, nullptr); break;
        case end_form::rearm_with_a_new_timeout: SetThreadpoolWait(tp_wait, semaphore, &an_hour); break;
        case end_form::close:
          CloseThreadpoolWait(tp_wait);
          settled = false;
          break;
      }
      if (tp_wait != nullptr && c.form != end_form::close) {
        // A callback that found no stop may arm the wait again after a disarm, until it
        // returns: after the second disarm and wait, none is left to.
        r.stop = true;
        for (int twice = 0; twice < 2; ++twice) {
          SetThreadpoolWait(tp_wait, nullptr, nullptr);
          WaitForThreadpoolWaitCallbacks(tp_wait, FALSE);
        }
        CloseThreadpoolWait(tp_wait);
      }
      LONG left = 0;
      while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++left;
      const int calls = settled ? r.calls_now() : r.calls_once(n - left);
      CloseHandle(semaphore);
      if (calls + left != n) {
        ADD_FAILURE() << "round " << round << ": " << n << " released, " << calls << " callbacks, " << left
                      << " left";
        break;
      }
    }
  }
  CloseHandle(never_set);
  CloseHandle(completion);
}

}  // namespace

namespace {

using kvn::testing::child_process;
using kvn::testing::child_say;

// The CPU time of the whole process, in milliseconds.
long process_cpu_ms() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<long>(cpu.tv_sec) * 1000 + cpu.tv_nsec / 1000000;
}

// A relative FILETIME time-out of `ms` milliseconds.
FILETIME relative_ms(std::int64_t ms) {
  const std::int64_t ticks = -ms * 10000;
  FILETIME relative;
  relative.dwLowDateTime = static_cast<DWORD>(ticks);
  relative.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return relative;
}

struct timeout_record {
  std::atomic<int> calls{0};
  std::atomic<int> with_true{0};
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set at the second call
  ~timeout_record() { CloseHandle(second); }
};

void record_timeout(PVOID context, BOOLEAN fired) {
  auto* r = static_cast<timeout_record*>(context);
  if (fired) ++r->with_true;
  if (++r->calls == 2) SetEvent(r->second);
}

// Makes the named object argv[2] and damages its record (argv[1]: "cut" truncates an
// event's, "garble" writes a semaphore's maximum of 0, which no call writes and which
// tells nothing of what the count was), then waits on it
// through argv[3]
// ("register": RegisterWaitForSingleObject, "threadpool": SetThreadpoolWait) with a
// time-out of 300 ms and without one, next to a healthy wait on the same wait thread.
// Says what a plain wait on the record answers, then what the waits did, then the
// process's CPU time over the waits.
KVN_TEST_CHILD(damaged_pool_wait) {
  if (argc < 4) return 1;
  const std::string damage = argv[1], name = argv[2], form = argv[3];
  const std::wstring wide_name(name.begin(), name.end());
  HANDLE damaged = damage == "cut" ? CreateEventW(nullptr, FALSE, FALSE, wide_name.c_str())
                                   : CreateSemaphoreW(nullptr, 0, 1, wide_name.c_str());
  HANDLE healthy = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE later = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (damaged == nullptr || healthy == nullptr || later == nullptr) return 2;
  const std::string path = kvn::platform::test_support::record_path(name);
  if (damage == "cut") {
    if (::truncate(path.c_str(), 0) != 0) return 3;
  } else {
    // A maximum below 1: damage, with no mark beside it.
    namespace support = kvn::platform::test_support;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::uint32_t maximum = 0;
    if (fd < 0 || ::pwrite(fd, &maximum, sizeof maximum, support::kSemaphoreMaximum) != sizeof maximum) return 4;
    ::close(fd);
  }
  const DWORD plain = WaitForSingleObject(damaged, 0);
  child_say("plain " + std::to_string(plain) + " " + std::to_string(plain == WAIT_FAILED ? GetLastError() : 0));

  const long cpu_before = process_cpu_ms();
  counter healthy_calls;
  HANDLE healthy_wait = nullptr;
  if (!RegisterWaitForSingleObject(&healthy_wait, healthy, &count_callback, &healthy_calls, INFINITE,
                                   WT_EXECUTEDEFAULT))
    return 5;
  if (form == "register") {
    // Repeating: a call with TRUE per period of 300 ms.
    timeout_record timed;
    counter untimed;
    HANDLE timed_wait = nullptr, untimed_wait = nullptr;
    if (!RegisterWaitForSingleObject(&timed_wait, damaged, &record_timeout, &timed, 300, WT_EXECUTEDEFAULT) ||
        !RegisterWaitForSingleObject(&untimed_wait, damaged, &count_callback, &untimed, INFINITE, WT_EXECUTEDEFAULT))
      return 6;
    const DWORD second = WaitForSingleObject(timed.second, 60000);
    SetEvent(healthy);
    const DWORD healthy_fired = WaitForSingleObject(healthy_calls.done, 60000);
    child_say("timed " + std::to_string(second) + " " + std::to_string(timed.with_true.load() >= 2) +
              " healthy " + std::to_string(healthy_fired) + " " + std::to_string(healthy_calls.signalled.load()));
    // The wait without a time-out never called back and is still registered.
    child_say("untimed " + std::to_string(untimed.signalled.load() + untimed.timed_out.load()) + " unregistered " +
              std::to_string(UnregisterWaitEx(untimed_wait, INVALID_HANDLE_VALUE)));
    UnregisterWaitEx(timed_wait, INVALID_HANDLE_VALUE);
  } else {
    tp_record timed, untimed;
    PTP_WAIT timed_wait = CreateThreadpoolWait(&tp_callback, &timed, nullptr);
    PTP_WAIT untimed_wait = CreateThreadpoolWait(&tp_callback, &untimed, nullptr);
    if (timed_wait == nullptr || untimed_wait == nullptr) return 6;
    FILETIME timeout = relative_ms(300);
    SetThreadpoolWait(timed_wait, damaged, &timeout);
    SetThreadpoolWait(untimed_wait, damaged, nullptr);
    const DWORD fired = WaitForSingleObject(timed.done, 60000);
    SetEvent(healthy);
    const DWORD healthy_fired = WaitForSingleObject(healthy_calls.done, 60000);
    child_say("timed " + std::to_string(fired) + " " + std::to_string(timed.calls.load()) + " " +
              std::to_string(timed.last.load()) + " healthy " + std::to_string(healthy_fired) + " " +
              std::to_string(healthy_calls.signalled.load()));
    // The wait without a time-out never called back; armed again on a healthy event
    // it is served.
    const int untimed_calls = untimed.calls.load();
    SetThreadpoolWait(untimed_wait, later, nullptr);
    SetEvent(later);
    const DWORD rearmed = WaitForSingleObject(untimed.done, 60000);
    child_say("untimed " + std::to_string(untimed_calls) + " rearmed " + std::to_string(rearmed) + " " +
              std::to_string(untimed.last.load()));
    WaitForThreadpoolWaitCallbacks(timed_wait, TRUE);
    WaitForThreadpoolWaitCallbacks(untimed_wait, TRUE);
    CloseThreadpoolWait(timed_wait);
    CloseThreadpoolWait(untimed_wait);
  }
  UnregisterWaitEx(healthy_wait, INVALID_HANDLE_VALUE);
  child_say("cpu " + std::to_string(process_cpu_ms() - cpu_before));
  for (HANDLE h : {damaged, healthy, later}) CloseHandle(h);
  return 0;
}

// A wait on a named object whose record is cut or garbled past rebuilding: the object
// can never be signalled, so a wait with a time-out calls back at its time-out (and again per
// period when it repeats), one without stays registered until it is unregistered or
// armed again, and the other waits of the same wait thread are served; the wait
// thread does not spin on the failing object.
TEST(DamagedObjectWait, CallsBackAtItsTimeOutAndLeavesTheOtherWaitsServed) {
  const std::string failed = std::to_string(WAIT_FAILED);
  int serial = 0;
  for (const char* damage : {"cut", "garble"}) {
    for (const char* form : {"register", "threadpool"}) {
      SCOPED_TRACE(std::string(damage) + " " + form);
      const std::string name = "pool-damaged-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
      auto child = child_process::start("damaged_pool_wait", {damage, name, form});
      const auto line = [&] { return child.read_line(std::chrono::seconds(120)).value_or("<no answer>"); };
      EXPECT_EQ(line(), "plain " + failed + " " + std::to_string(ERROR_INVALID_HANDLE));
      if (std::string(form) == "register") {
        EXPECT_EQ(line(), "timed 0 1 healthy 0 1");
        EXPECT_EQ(line(), "untimed 0 unregistered 1");
      } else {
        EXPECT_EQ(line(), "timed 0 1 " + std::to_string(WAIT_TIMEOUT) + " healthy 0 1");
        EXPECT_EQ(line(), "untimed 0 rearmed 0 " + std::to_string(WAIT_OBJECT_0));
      }
      const std::string cpu = line();
      ASSERT_EQ(cpu.rfind("cpu ", 0), 0u) << cpu;
      // Two periods of 300 ms at most: a thread spinning on the object would use most of them.
      EXPECT_LT(std::stol(cpu.substr(4)), 150) << cpu;
      EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
    }
  }
}

}  // namespace
