/*
 * Runs real task-library threads through start, cancel, wake, wait and exit, and checks what their
 * callers see. Manual-reset events hold a worker at a known point, so most steps are ordered by
 * signals rather than by delays. The later tests turn to the process-wide registry, which cancels
 * and awaits the threads listed in it, and to the ended state on its own, fed with a plain system
 * thread. Dump requests are captured by a recorder and compared by message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>

#include "framework/core/handle_wrappers.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "framework/tasklib/thread.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::tasklib {
namespace {

// thread::wait and wait_for_all_threads compare against this exact value to recognise an unlimited
// wait.
constexpr std::int64_t infinite = std::numeric_limits<std::int64_t>::max();

// The calling task-library thread's sleep interface.
sleep_ifc* current_sleep() {
  // query_interface returns void*, so the cast has to name the very type whose id was asked for.
  auto* second = static_cast<this_task_cancellation_ifc_2*>(
      this_task_cancellation().query_interface(this_task_cancellation_ifc_2::id));
  return second->get_sleep();
}

kvn::wrappers::win_handle make_event() { return kvn::wrappers::win_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

TEST(Thread, WaitWithZeroAnswersWhetherTheThreadEnded) {
  auto release = make_event();
  auto entered = make_event();
  auto worker = thread::create("waiter", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  // Nothing has stored a system thread handle yet and the thread is not marked ended, so the wait
  // has nothing to wait on and throws.
  EXPECT_THROW(worker->wait(0), thread_not_started);
  worker->start(0);
  // Once this returns, the body is running and blocked on `release`, so the checks below can't
  // race with its end.
  WaitForSingleObject(entered.get(), INFINITE);
  EXPECT_FALSE(worker->wait(0));
  EXPECT_FALSE(worker->is_ended());
  EXPECT_EQ(thread::class_data().find_thread(worker->thread_id()), worker);
  SetEvent(release.get());
  EXPECT_TRUE(worker->wait(infinite));
  EXPECT_TRUE(worker->wait(0));
  // The thread leaves the registry before it announces its end, so a successful wait guarantees
  // that the lookup finds nothing.
  EXPECT_EQ(thread::class_data().find_thread(worker->thread_id()), nullptr);
}

TEST(Thread, CancelledBeforeItStartsIsEndedAtOnceAndNeverRunsItsBody) {
  std::atomic<bool> ran{false};
  auto worker = thread::create("never", [&] { ran = true; });
  // cancel() tells whether the thread was cancelled already: false here, true for the second call
  // at the end of the test.
  EXPECT_FALSE(worker->cancel());
  EXPECT_TRUE(worker->wait(0));
  EXPECT_TRUE(worker->is_ended());
  // Returns without creating a system thread; the unlimited wait after it succeeds through the
  // ended flag alone.
  worker->start(0);
  EXPECT_TRUE(worker->wait(infinite));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(worker->cancel());
}

TEST(Thread, CancelEndsACancellableSleepAndWakeOnlyInterruptsIt) {
  auto slept = make_event();
  std::atomic<int> wakes{0};
  std::atomic<bool> cancelled{false};
  auto worker = thread::create("sleeper", [&] {
    // Woken without cancellation, the sleep ends early and reports false.
    for (;;) {
      SetEvent(slept.get());
      if (auto* sleeper = current_sleep()) {
        if (sleeper->sleep(INFINITE)) break;
        ++wakes;
      }
    }
    cancelled = true;
    kvn::tasklib::sleep(kvn::threading::universal_timeout::infinite());  // throws at once
  });
  worker->start(0);
  WaitForSingleObject(slept.get(), INFINITE);
  // Cleared before the wake, so the next wait on `slept` can only be satisfied by another turn of
  // the worker's loop. A wake that comes before the worker sleeps isn't lost, because the wake
  // event stays set until a sleep consumes it.
  ResetEvent(slept.get());
  worker->wake();
  WaitForSingleObject(slept.get(), INFINITE);
  worker->cancel();
  EXPECT_TRUE(worker->wait(infinite));
  EXPECT_GE(wakes.load(), 1);
  EXPECT_TRUE(cancelled.load());
}

TEST(Thread, WaitAnyReportsHandlesWakesAndCancellation) {
  auto signalled = make_event();
  auto other = make_event();
  auto ready = make_event();
  std::atomic<std::int64_t> results[4] = {};
  auto worker = thread::create("multi-wait", [&] {
    auto* waiter = static_cast<sleep_ifc_2*>(
        current_sleep()->query_interface(sleep_ifc_2::id));
    // `signalled` stands at index 1, which is the result expected once it is set.
    const HANDLE handles[2] = {other.get(), signalled.get()};
    results[0] = waiter->wait_any(handles, 2, 0);
    SetEvent(signalled.get());
    results[1] = waiter->wait_any(handles, 2, INFINITE);
    // With both handles unsignalled again, the next wait can end only through the thread's own
    // wake event.
    ResetEvent(signalled.get());
    SetEvent(ready.get());
    results[2] = waiter->wait_any(handles, 2, INFINITE);  // woken
    SetEvent(ready.get());
    results[3] = waiter->wait_any(handles, 2, INFINITE);  // cancelled
  });
  worker->start(0);
  WaitForSingleObject(ready.get(), INFINITE);
  ResetEvent(ready.get());
  worker->wake();
  // The worker stores results[2] before it sets `ready` again, so the cancel below can't turn the
  // expected -4 into -2.
  WaitForSingleObject(ready.get(), INFINITE);
  worker->cancel();
  EXPECT_TRUE(worker->wait(infinite));
  EXPECT_EQ(results[0].load(), -1);
  EXPECT_EQ(results[1].load(), 1);
  EXPECT_EQ(results[2].load(), -4);
  EXPECT_EQ(results[3].load(), -2);
}

TEST(Thread, AStandardExceptionEscapingTheBodyRequestsADump) {
  kvn::testing::dump_recorder recorder;
  auto failing = thread::create("task_scheduler_impl", [] { throw std::runtime_error("broken"); });
  failing->start(0);
  EXPECT_TRUE(failing->wait(infinite));
  // Cancellation is a normal way to leave a body, so only the first thread may have produced a
  // dump.
  auto cancelled = thread::create("quiet", [] { throw canceled_exception(); });
  cancelled->start(0);
  EXPECT_TRUE(cancelled->wait(infinite));
  const auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].message, "Unhandled exception in thread 'task_scheduler_impl'");
}

TEST(ThreadRegistry, WaitForAllThreadsCancelsAndWaitsForEveryThread) {
  std::atomic<int> ended{0};
  std::shared_ptr<thread> workers[3];
  kvn::wrappers::win_handle sleeping[3];
  for (int i = 0; i < 3; ++i) {
    sleeping[i] = make_event();
    // The event is captured by value because `i` changes, and then goes out of scope, while the
    // workers still run.
    workers[i] = thread::create("registered", [&, event = sleeping[i].get()] {
      try {
        SetEvent(event);
        kvn::tasklib::sleep(kvn::threading::universal_timeout::infinite());
      } catch (const canceled_exception&) {
        ++ended;
        throw;
      }
    });
    workers[i]->start(0);
  }
  // Each body must have begun before the cancellation: a thread cancelled before its start skips
  // its body and would not be counted in `ended`.
  for (auto& event : sleeping) WaitForSingleObject(event.get(), INFINITE);
  EXPECT_TRUE(thread::class_data().wait_for_all_threads(infinite));
  EXPECT_EQ(ended.load(), 3);
  for (auto& worker : workers) EXPECT_TRUE(worker->wait(infinite));
  EXPECT_FALSE(thread::class_data().find_running_thread());
}

// A system thread that exists but whose run never begins: the wait gives up
// after 30 s without terminating it and reports failure.
TEST(ThreadEndedState, AThreadThatNeverBeganItsRunIsNotTerminated) {
  KVN_TEST_IN_OWN_PROCESS();  // the stall is reported once per process
  // The 30 s stall check after 200 ms; the shorter wait below stays below it.
  const std::int64_t previous = impl::set_stall_check_period_for_testing(200000);
  // Puts the period back on scope exit, also when an ASSERT leaves the test early.
  struct restore {
    std::int64_t period;
    ~restore() { impl::set_stall_check_period_for_testing(period); }
  } restore_at_end{previous};
  kvn::testing::dump_recorder recorder;
  auto release = make_event();
  HANDLE blocked = CreateThread(
      nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); },
      release.get(), 0, nullptr);
  ASSERT_NE(blocked, nullptr);
  kvn::wrappers::basic_shared_handle handle(blocked);
  impl::thread_ended_state state;
  // Gives the state a live handle but leaves flag_started clear, which is how a thread that never
  // reached its run looks to wait().
  state.set_running_thread(GetThreadId(blocked), handle);
  // 5000 is 5 ms, below the 200 ms check period, so this is an ordinary timeout with no dump.
  EXPECT_FALSE(state.wait(5000));
  // After 200 ms the wait finds flag_started still clear, requests the dump and fails despite the
  // unlimited timeout.
  EXPECT_FALSE(state.wait(infinite));
  EXPECT_EQ(WaitForSingleObject(blocked, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still alive
  const auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].message, "Thread unable to start");
  // The blocked thread uses this event, so it is released and awaited before the handle goes away.
  SetEvent(release.get());
  WaitForSingleObject(blocked, INFINITE);
}

}  // namespace
}  // namespace kvn::tasklib
