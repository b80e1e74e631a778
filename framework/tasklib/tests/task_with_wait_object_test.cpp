#include "framework/tasklib/task_with_wait_object.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "framework/core/at_exit_actions.h"

#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/valid_reg_callback_handles.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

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

// The test's hold on the race between the pool's completion and a cancellation
// (the take hook of the wait registration): in a forced round one side waits,
// just before it takes the wait, until the other side has taken it; every round
// records which side took it.
struct take_order {
  enum class force { none, cancellation_first, completion_first };
  static inline std::atomic<force> forced{force::none};
  static inline std::atomic<DWORD> canceller{0};
  static inline HANDLE held_side_inside = nullptr;  // the held side reached its take
  static inline HANDLE other_side_took = nullptr;
  static inline std::atomic<int> taken_by_completion{0};
  static inline std::atomic<int> taken_by_cancellation{0};

  static void hook(detail::wait_object_registration::take_step step, bool completion, bool took) {
    // Waits of other code in the process are left alone.
    if (!completion && GetCurrentThreadId() != canceller.load()) return;
    const force f = forced.load();
    const bool held = (f == force::cancellation_first && completion) || (f == force::completion_first && !completion);
    if (step == detail::wait_object_registration::take_step::before) {
      if (held) {
        SetEvent(held_side_inside);
        EXPECT_EQ(WaitForSingleObject(other_side_took, 30000), WAIT_OBJECT_0);
      }
      return;
    }
    if (!took) return;
    ++(completion ? taken_by_completion : taken_by_cancellation);
    if (f != force::none && !held) SetEvent(other_side_took);
  }
};

TEST_F(WaitObjectTaskTest, SignalRacingWithCancellationCompletesTheTaskExactlyOnce) {
  detail::wait_object_registration::set_take_hook(&take_order::hook);
  struct unhook {
    ~unhook() { detail::wait_object_registration::set_take_hook(nullptr); }
  } unhook_at_end;
  take_order::taken_by_completion = 0;
  take_order::taken_by_cancellation = 0;
  constexpr int rounds = 2000;

  // One round's parts, set by the test thread before the round starts.
  struct round_state {
    int number = 0;
    take_order::force forced = take_order::force::none;
    HANDLE event = nullptr;
    HANDLE held_side_inside = nullptr;
    std::function<void()> cancel;
  } current;
  // The signaller and the canceller live for the whole test and meet the test
  // thread at the start and at the end of each round.
  std::barrier round_start(3), round_end(3);
  std::atomic<bool> finished{false};
  std::thread signaller([&] {
    for (;;) {
      round_start.arrive_and_wait();
      if (finished) return;
      if (current.forced == take_order::force::completion_first) {
        EXPECT_EQ(WaitForSingleObject(current.held_side_inside, 30000), WAIT_OBJECT_0) << current.number;
      }
      SetEvent(current.event);
      round_end.arrive_and_wait();
    }
  });
  std::thread canceller([&] {
    take_order::canceller = GetCurrentThreadId();
    for (;;) {
      round_start.arrive_and_wait();
      if (finished) return;
      if (current.forced == take_order::force::cancellation_first) {
        EXPECT_EQ(WaitForSingleObject(current.held_side_inside, 30000), WAIT_OBJECT_0) << current.number;
      } else {
        // From at once to a few turns of the scheduler later, so that either side may win.
        for (int turn = 0; turn < current.number % 8; ++turn) std::this_thread::yield();
      }
      current.cancel();
      round_end.arrive_and_wait();
    }
  });
  struct stop_threads {
    std::atomic<bool>& finished;
    std::barrier<>& round_start;
    std::thread& signaller;
    std::thread& canceller;
    ~stop_threads() {
      finished = true;
      round_start.arrive_and_wait();
      signaller.join();
      canceller.join();
    }
  } stop_at_end{finished, round_start, signaller, canceller};

  int cancelled_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    // One round in ten forces each order: the cancellation takes the wait while
    // the pool's completion is on its way to take it, or the completion takes it
    // while a cancellation is on its way. The other rounds race freely.
    const auto forced = round % 10 == 0   ? take_order::force::cancellation_first
                        : round % 10 == 1 ? take_order::force::completion_first
                                          : take_order::force::none;
    test_event held_side_inside, other_side_took;
    take_order::held_side_inside = held_side_inside.handle;
    take_order::other_side_took = other_side_took.handle;
    take_order::forced = forced;
    const int completion_before = take_order::taken_by_completion.load();
    const int cancellation_before = take_order::taken_by_cancellation.load();
    test_event event;
    std::atomic<int> calls{0};
    auto t = create_wait_object_task(processor, low_level, "racer", event.handle, INT64_MAX,
                                     [&](bool) { ++calls; });
    current.number = round;
    current.forced = forced;
    current.event = event.handle;
    current.held_side_inside = held_side_inside.handle;
    current.cancel = [&t] { t.cancel(); };
    round_start.arrive_and_wait();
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
    round_end.arrive_and_wait();
    ASSERT_TRUE(ended) << round;
    ASSERT_EQ(calls.load() + cancelled, 1) << round;
    ASSERT_EQ(t.get_task()->get_statistics().runs, 1u) << round;
    const int by_completion = take_order::taken_by_completion.load() - completion_before;
    ASSERT_EQ(by_completion + take_order::taken_by_cancellation.load() - cancellation_before, 1) << round;
    if (forced == take_order::force::cancellation_first) {
      ASSERT_EQ(by_completion, 0) << round;
      ASSERT_EQ(cancelled, 1) << round;  // the task ran inline, cancelled
    }
    if (forced == take_order::force::completion_first) { ASSERT_EQ(by_completion, 1) << round; }
    cancelled_rounds += cancelled;
  }
  // Each side took the wait in some rounds.
  EXPECT_GT(take_order::taken_by_completion.load(), 0);
  EXPECT_GT(take_order::taken_by_cancellation.load(), 0);
  EXPECT_GT(cancelled_rounds, 0);
  std::printf("the pool took the wait in %d rounds, the cancellation in %d\n",
              take_order::taken_by_completion.load(), take_order::taken_by_cancellation.load());
}

// Records the thread that destroys it (a moved-from probe records nothing).
struct destruction_probe {
  std::shared_ptr<std::atomic<DWORD>> destroyed_on;
  explicit destruction_probe(std::shared_ptr<std::atomic<DWORD>> slot) : destroyed_on(std::move(slot)) {}
  destruction_probe(destruction_probe&& other) noexcept : destroyed_on(std::move(other.destroyed_on)) {}
  destruction_probe(const destruction_probe&) = delete;
  ~destruction_probe() {
    if (destroyed_on) destroyed_on->store(GetCurrentThreadId());
  }
};

// On one processor the waiter woken by the end often runs before the pool
// thread has returned from its callback. The pool thread must have let go of
// the task by then, so that the waiter's release destroys it on the waiter's
// thread. Prints the number of rounds in which the pool thread destroyed it.
KVN_TEST_CHILD(wait_task_released_before_its_end) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);
  auto processor = std::make_shared<fake_task_processor>();
  int elsewhere = 0;
  for (int round = 0; round < 300; ++round) {
    test_event event;
    auto watched = std::make_shared<std::atomic<DWORD>>(0);
    {
      auto t = create_wait_object_task(processor, nullptr, "waiter", event.handle, INT64_MAX,
                                       [probe = destruction_probe(watched)](bool) {});
      event.set();
      if (!t.wait(10000000)) return 1;
    }
    while (watched->load() == 0) SwitchToThread();
    if (watched->load() != GetCurrentThreadId()) ++elsewhere;
  }
  kvn::testing::child_say(std::to_string(elsewhere));
  return 0;
}

TEST(WaitObjectTaskEnd, ThePoolThreadLetsGoOfTheTaskBeforeItEnds) {
  auto child = kvn::testing::child_process::start("wait_task_released_before_its_end");
  EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "0");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

// Exit processing destroys every singleton, then a wait-object task goes: its
// destructor (and a cancellation that unregisters a wait) find the
// hardware-breakpoint slot and the wait-handle registry gone and carry on.
KVN_TEST_CHILD(wait_task_destroyed_after_exit) {
  auto processor = std::make_shared<fake_task_processor>();
  test_event fired;
  std::optional<task<void>> done =
      create_wait_object_task(processor, nullptr, "fired", fired.handle, INT64_MAX, [](bool) {});
  fired.set();
  if (!done->wait(10000000)) return 1;
  test_event never;
  auto pending = create_wait_object_task(processor, nullptr, "pending", never.handle, INT64_MAX, [](bool) {});
  kvn::lifetime::impl::at_exit_actions::run(0);
  done.reset();
  kvn::testing::child_say("destroyed");
  try {
    std::dynamic_pointer_cast<detail::task_with_wait_object_base<void>>(pending.get_task())->unregister();
    kvn::testing::child_say("unregistered");
  } catch (const std::exception& e) {
    kvn::testing::child_say(e.what());
  }
  std::fflush(stdout);
  _exit(0);
}

TEST(WaitObjectTaskEnd, LateDestructionFindsTheSingletonsGoneWithoutThrowing) {
  auto child = kvn::testing::child_process::start("wait_task_destroyed_after_exit");
  EXPECT_EQ(child.read_line(), "destroyed");
  EXPECT_EQ(child.read_line(), "unregistered");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace kvn::tasklib
