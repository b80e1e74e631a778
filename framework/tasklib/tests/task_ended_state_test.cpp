#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/core/handle_wrappers.h"
#include "framework/tasklib/detail/task_ended_state.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib::detail {
namespace {

TEST(TaskEndedState, ZeroWaitAnswersIsEndedAndSetEndedWakesAWaiter) {
  task_ended_state state;
  EXPECT_FALSE(state.wait(0));
  EXPECT_FALSE(state.is_ended());
  EXPECT_FALSE(state.wait(20000));  // 20 ms without an end
  bool waited = false;
  std::thread waiter([&] { waited = state.wait(INT64_MAX); });
  state.set_ended();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(state.wait(0));
}

TEST(TaskEndedState, TaskWhoseRunningThreadEndedCountsAsEnded) {
  task_ended_state state;
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(go, nullptr);
  kvn::wrappers::win_handle go_holder(go);
  DWORD id = 0;
  HANDLE worker = CreateThread(
      nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }, go,
      0, &id);
  ASSERT_NE(worker, nullptr);
  state.set_running_thread(id, kvn::wrappers::basic_shared_handle(worker));
  EXPECT_FALSE(state.is_ended());
  EXPECT_FALSE(state.thread_died());
  bool waited = false;
  std::thread waiter([&] { waited = state.wait(INT64_MAX); });
  SetEvent(go);  // the worker leaves without the state being set
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(state.thread_died());
}

// Without any waiter the state has no event of its own: the flag and the running
// thread's handle answer alone, and a late waiter still sees the end at once.
TEST(TaskEndedState, StateThatWasNeverWaitedForAnswersFromItsFlagAndThread) {
  task_ended_state state;
  DWORD id = 0;
  HANDLE worker = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
  ASSERT_NE(worker, nullptr);
  ASSERT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
  state.set_running_thread(id, kvn::wrappers::basic_shared_handle(worker));
  EXPECT_TRUE(state.is_ended());  // its thread is gone
  EXPECT_TRUE(state.thread_died());
  state.set_ended();
  EXPECT_FALSE(state.thread_died());
  EXPECT_TRUE(state.is_ended());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.wait(5000000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kvn::tasklib::detail
