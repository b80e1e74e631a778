#include "framework/tasklib/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "framework/tasklib/task.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib {
namespace {

using testing::test_event;

using testing::fake_task_processor;
using proc_task = detail::task_with_proc<void, std::function<void()>>;

std::shared_ptr<proc_task> make(std::function<void()> f) {
  return std::make_shared<proc_task>("queued", this_module_base(), std::move(f));
}

class TaskQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake_task_processor> processor = std::make_shared<fake_task_processor>();
  std::shared_ptr<task_queue_ifc> queue = make_task_queue();
};

TEST_F(TaskQueueTest, OneRunnerAtATimeRunsTheTasksInOrder) {
  std::vector<int> order;
  test_event entered, release;
  EXPECT_TRUE(queue->push(make([&] {
    order.push_back(1);
    entered.set();
    release.wait();
  })));
  std::thread runner([&] { queue->run_all_stored_tasks(processor); });
  ASSERT_TRUE(entered.wait());
  auto second = make([&] { order.push_back(2); });
  EXPECT_FALSE(queue->push(second));            // a runner is active
  queue->run_all_stored_tasks(processor);       // returns without running anything
  EXPECT_FALSE(second->wait(0));
  release.set();
  runner.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(second->get_user_value(), reinterpret_cast<std::uintptr_t>(queue.get()));
  EXPECT_TRUE(queue->push(make([&] { order.push_back(3); })));  // the runner has left
  queue->run_all_stored_tasks(processor);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskQueueTest, RunnerGoesOnAfterATaskItCannotRun) {
  auto bound_elsewhere = make([] {});
  bound_elsewhere->set_processor(std::make_shared<fake_task_processor>());
  bool ran = false;
  queue->push(bound_elsewhere);
  queue->push(make([&] { ran = true; }));
  queue->run_all_stored_tasks(processor);  // the first one's execute throws
  EXPECT_TRUE(ran);
  EXPECT_TRUE(queue->push(make([] {})));
}

TEST_F(TaskQueueTest, FullQueueHoldsThePusherBackAtMostFiveSeconds) {
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i <= task_queue::high_water; ++i) queue->push(make([&] { ++ran; }));
  const auto start = std::chrono::steady_clock::now();
  queue->push(make([&] { ++ran; }));  // nobody drains: the wait runs out
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, std::chrono::milliseconds(4900));
  EXPECT_LT(held, std::chrono::seconds(15));
  queue->run_all_stored_tasks(processor);
  EXPECT_EQ(ran.load(), static_cast<int>(task_queue::high_water) + 2);
}

TEST_F(TaskQueueTest, RunnerReleasesAHeldPusher) {
  std::atomic<int> ran{0};
  test_event first_running, release;
  queue->push(make([&] {
    first_running.set();
    release.wait();
    ++ran;
  }));
  for (std::size_t i = 0; i < task_queue::high_water; ++i) queue->push(make([&] { ++ran; }));
  test_event pushed;
  std::thread pusher([&] {
    queue->push(make([&] { ++ran; }));
    pushed.set();
  });
  // The pusher is held: the queue is over the limit and nobody drains it.
  EXPECT_FALSE(pushed.wait(300));
  // Taking the first task brings the queue back to the limit, which releases
  // the pusher at once, long before its own 5 s bound.
  std::thread runner([&] { queue->run_all_stored_tasks(processor); });
  ASSERT_TRUE(first_running.wait());
  EXPECT_TRUE(pushed.wait(1500));
  release.set();
  runner.join();
  pusher.join();
  queue->run_all_stored_tasks(processor);
  EXPECT_EQ(ran.load(), static_cast<int>(task_queue::high_water) + 2);
}

TEST(TaskQueueRunners, UpToMaxRunnersDrainAtOnce) {
  auto processor = std::make_shared<fake_task_processor>();
  auto queue = std::make_shared<task_queue>(2);
  test_event first_running, release;
  EXPECT_TRUE(queue->push(make([&] {
    first_running.set();
    release.wait();
  })));
  std::thread first([&] { queue->run_all_stored_tasks(processor); });
  ASSERT_TRUE(first_running.wait());
  // One runner is busy: a push still asks for another, which runs beside it.
  test_event second_running, second_release;
  EXPECT_TRUE(queue->push(make([&] {
    second_running.set();
    second_release.wait();
  })));
  std::thread second([&] { queue->run_all_stored_tasks(processor); });
  EXPECT_TRUE(second_running.wait(5000));
  // Two runners: the queue is served, the next push asks for none and a third
  // runner leaves at once.
  auto third = make([] {});
  EXPECT_FALSE(queue->push(third));
  queue->run_all_stored_tasks(processor);
  EXPECT_FALSE(third->wait(0));
  second_release.set();
  release.set();
  first.join();
  second.join();
  EXPECT_TRUE(third->wait(0));
}

}  // namespace
}  // namespace kvn::tasklib
