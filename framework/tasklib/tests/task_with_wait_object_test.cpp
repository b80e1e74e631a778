#include "framework/tasklib/task_with_wait_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/valid_reg_callback_handles.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib {
namespace {

using testing::test_event;

using testing::fake_task_processor;

class WaitObjectTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake_task_processor> processor = std::make_shared<fake_task_processor>();
  std::shared_ptr<task_container> container = task_container::create();
  std::shared_ptr<task_container_low_level_ifc> low_level = container->get_low_level();
};

TEST_F(WaitObjectTaskTest, SignalRunsTheTaskOnAPoolThreadAndTimeoutSaysSo) {
  struct Case {
    bool signal;
    std::int64_t timeout;
    bool timed_out;
  };
  for (const Case c : {Case{true, INT64_MAX, false}, Case{false, 1000, true}}) {
    SCOPED_TRACE(c.signal);
    test_event event;
    std::atomic<DWORD> thread_id{0};
    auto t = create_wait_object_task(processor, low_level, "waiter", event.handle, c.timeout, [&](bool timed_out) {
      thread_id = GetCurrentThreadId();
      return timed_out ? 1ul : 0ul;
    });
    if (c.signal) event.set();
    EXPECT_TRUE(t.wait(INT64_MAX));
    EXPECT_EQ(t.get(), c.timed_out ? 1ul : 0ul);
    EXPECT_NE(thread_id.load(), GetCurrentThreadId());
    EXPECT_EQ(t.get_task()->get_processor(), processor);
  }
}

TEST_F(WaitObjectTaskTest, CancelledBeforeTheSignalRunsInlineOnce) {
  test_event event;
  std::atomic<int> calls{0};
  auto t = create_wait_object_task(processor, low_level, "waiter", event.handle, INT64_MAX,
                                   [&](bool) { ++calls; });
  EXPECT_FALSE(t.cancel());
  EXPECT_TRUE(t.wait(0));
  EXPECT_THROW(t.get(), canceled_exception);
  event.set();  // the wait is gone: nothing runs
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(t.get_task()->get_statistics().runs, 1u);
}

TEST_F(WaitObjectTaskTest, SignalRacingWithCancellationCompletesTheTaskExactlyOnce) {
  for (int round = 0; round < 10000; ++round) {
    test_event event;
    std::atomic<int> calls{0};
    auto t = create_wait_object_task(processor, low_level, "racer", event.handle, INT64_MAX,
                                     [&](bool) { ++calls; });
    std::atomic<bool> go{false};
    std::thread signaller([&] {
      while (!go.load()) {
      }
      event.set();
    });
    // The cancellation comes from a little before to a little after the pool's
    // completion, so that each side wins in some rounds.
    std::thread canceller([&] {
      while (!go.load()) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((round % 50) * 40);
      while (std::chrono::steady_clock::now() < until) {
      }
      t.cancel();
    });
    go = true;
    // The end is seen from a third thread: it must come after the one run.
    const bool ended = t.wait(INT64_MAX);
    int cancelled = 0;
    try {
      t.get();
    } catch (const canceled_exception&) {
      cancelled = 1;
    } catch (const std::exception& e) {
      ADD_FAILURE() << round << ": " << e.what();
    }
    signaller.join();
    canceller.join();
    ASSERT_TRUE(ended) << round;
    ASSERT_EQ(calls.load() + cancelled, 1) << round;
    ASSERT_EQ(t.get_task()->get_statistics().runs, 1u) << round;
  }
}

}  // namespace
}  // namespace kvn::tasklib
