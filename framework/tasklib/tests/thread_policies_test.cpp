/*
 * Checks the answers of the standard, low-priority and background thread policies: how long an
 * idle worker waits, when it retires, when another may be added, and which priorities and limits
 * apply. The tests put made-up idle times and worker counts to the policy objects directly, so
 * they start no worker and wait for no time to pass. Times are in microseconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/tasklib/detail/thread_policies.h"

namespace kvn::tasklib::detail {
namespace {

using kvn::threading::universal_timeout;
constexpr std::int64_t seconds = 1000000;

// The argument is how long the worker has been idle, the result how long it waits next. Exactly 10
// s of idleness still gives 10 s; 12 s gives an infinite wait.
TEST(ThreadPolicies, IdleWaitIsTheTimeoutUntilTheWorkerWasIdleLonger) {
  std_priority_thread_policy policy;
  EXPECT_EQ(policy.get_idle_wait(3 * seconds).count(), 10 * seconds);
  EXPECT_EQ(policy.get_idle_wait(10 * seconds).count(), 10 * seconds);
  EXPECT_TRUE(policy.get_idle_wait(12 * seconds).is_infinite());
  EXPECT_TRUE(policy.get_idle_wait(universal_timeout::infinite()).is_infinite());
}

TEST(ThreadPolicies, RetirementKeepsTheMinimumOfIdleWorkers) {
  std_priority_thread_policy standard;
  low_priority_thread_policy low;
  background_priority_thread_policy background;
  struct Case {
    const task_processor_thread_policy_ifc* policy;
    std::int64_t idle;
    std::size_t idle_threads;
    bool retire;
  };
  // The standard policy needs both conditions: 9 s with 10 idle workers keeps the worker, and so
  // does an infinite idle time with 9. The low policy retires at 10 s even with 0 idle workers.
  const Case cases[] = {
      {&standard, 10 * seconds, 10, true},
      {&standard, universal_timeout::infinite_value, 9, false},
      {&standard, 9 * seconds, 10, false},
      {&standard, universal_timeout::infinite_value, 10, true},
      {&low, 10 * seconds, 0, true},
      {&low, 9 * seconds, 0, false},
      {&background, 10 * seconds, 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.policy->should_retire(nullptr, nullptr, c.idle, 20, c.idle_threads), c.retire)
        << "idle " << c.idle << " with " << c.idle_threads << " idle workers";
}

TEST(ThreadPolicies, GrowthStopsAtTheMaximumAndZeroMeansUnlimited) {
  std_priority_thread_policy standard;
  EXPECT_TRUE(standard.may_add_thread(29));
  EXPECT_FALSE(standard.may_add_thread(30));
  low_priority_thread_policy low;
  EXPECT_TRUE(low.may_add_thread(19));
  EXPECT_FALSE(low.may_add_thread(20));
  // Overriding the getter alone changes the answer, so may_add_thread has to read its limit
  // through the virtual get_max_threads.
  struct unlimited : std_priority_thread_policy {
    std::size_t get_max_threads() const override { return 0; }
  } open;
  EXPECT_TRUE(open.may_add_thread(100000));
}

TEST(ThreadPolicies, PrioritiesAndLimitsOfTheThreePolicies) {
  std_priority_thread_policy standard;
  low_priority_thread_policy low;
  background_priority_thread_policy background;
  EXPECT_EQ(standard.get_run_priority(), 0);
  EXPECT_EQ(low.get_run_priority(), -1);
  EXPECT_EQ(low.get_idle_priority(), 0);
  EXPECT_EQ(background.get_run_priority(), 0x10000);
  EXPECT_EQ(background.get_idle_priority(), 0x20000);
  EXPECT_EQ(standard.get_task_wait_limit().count(), 120 * seconds);
  EXPECT_TRUE(low.get_task_wait_limit().is_infinite());
  EXPECT_EQ(background.get_busy_limit().count(), 60 * seconds);
  EXPECT_EQ(standard.GetInterfaceVersion(), 8);
}

}  // namespace
}  // namespace kvn::tasklib::detail
