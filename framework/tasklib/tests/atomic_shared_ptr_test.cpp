/*
 * Tests the two shared slots: one swaps plain objects between threads, the other holds a task that
 * can be waited for and cancelled. The first test counts live objects to show that a replaced
 * object survives while someone holds it and that none leaks.
 */
#include "framework/tasklib/atomic_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/tasklib/atomic_task_slot.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/tests/fake_task_processor.h"

namespace kvn::tasklib {
namespace {

TEST(AtomicSharedPtr, ConcurrentStoresAndLoadsKeepEveryObjectAliveWhileHeld) {
  struct counted {
    explicit counted(std::atomic<int>& live) : live(live) { ++live; }
    ~counted() { --live; }
    std::atomic<int>& live;
  };
  std::atomic<int> live{0};
  {
    atomic_shared_ptr<counted> slot;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          slot.store(std::make_shared<counted>(live));
          auto held = slot.load();
          // Each thread stores before it loads and no thread stores null, so even a slot
          // overwritten by another thread holds an object.
          ASSERT_NE(held, nullptr);
          EXPECT_GE(held->live.load(), 1);
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(slot.is_set());
    // Of the 4 * 2000 = 8000 objects made, only the one still in the slot is left.
    EXPECT_EQ(live.load(), 1);
    auto last = slot.exchange(nullptr);
    EXPECT_FALSE(slot.is_set());
    // The exchanged object dies with this block, before the final count of 0 is checked.
    EXPECT_NE(last, nullptr);
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(AtomicTaskSlot, HoldsWaitsForAndCancelsTheCurrentTask) {
  auto processor = std::make_shared<testing::fake_task_processor>();
  atomic_task_slot slot;
  EXPECT_FALSE(slot.is_set());
  EXPECT_TRUE(slot.wait(0));  // nothing held
  // Cancelling an empty slot must be accepted.
  slot.cancel();
  auto t = create_task(processor, nullptr, "background", [] {});
  slot.store(t.get_task());
  EXPECT_TRUE(slot.is_set());
  EXPECT_FALSE(slot.wait(0));
  slot.cancel();  // completes the queued task on this thread
  EXPECT_TRUE(slot.wait(0));
  EXPECT_THROW(t.get(), canceled_exception);
}

}  // namespace
}  // namespace kvn::tasklib
