#include "platform/threads/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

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

TEST(RegisterWait, BadArguments) {
  HANDLE wait = nullptr;
  EXPECT_FALSE(RegisterWaitForSingleObject(&wait, reinterpret_cast<HANDLE>(0x4444), &count_callback, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(UnregisterWaitEx(reinterpret_cast<HANDLE>(0x4444), nullptr));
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

}  // namespace
