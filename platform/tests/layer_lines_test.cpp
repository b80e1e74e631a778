// The lines said once across a fork: the table's lock is known to the fork guard from
// the moment any thread can find the table, so a child forked while a layer thread holds
// it says its own lines.
#include "platform/base/layer_lines.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tests/forked_child_waits.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using tests::asleep_in_a_futex;
using tests::wait_child;

std::atomic<pid_t> g_forker{0};
std::atomic<int> g_step{0};  // 1: the new table's lock is held; 2: forking; 3: forked

// Holds the lock of the table just made until the forking thread waits (for it) or has
// forked.
void hold_the_new_table(std::mutex& lock) {
  int expected = 0;
  if (g_forker.load() == 0 || !g_step.compare_exchange_strong(expected, 1)) return;
  lock.lock();
  g_step.notify_all();
  for (int seen = g_step.load(); seen < 2; seen = g_step.load()) g_step.wait(seen);
  for (const auto until = steady::now() + 60s; steady::now() < until; std::this_thread::sleep_for(1ms))
    if (g_step.load() >= 3 || asleep_in_a_futex(g_forker.load())) break;
  lock.unlock();
}

// A thread makes the process's table of lines said once and holds its lock right after
// the table became visible, as the fork begins: the child says a line within the limit.
TEST(SaidLines, AChildForkedWhileTheNewTablesLockIsHeldSaysItsLine) {
  KVN_TEST_IN_OWN_PROCESS();
  detail::forget_said_lines_for_testing();
  g_forker.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  detail::set_said_lines_made_hook_for_testing(&hold_the_new_table);
  std::thread layer([] { say_line_once("lines test", "first", "the table's first line"); });
  for (int seen = g_step.load(); seen < 1; seen = g_step.load()) g_step.wait(seen);
  g_step.store(2);
  g_step.notify_all();
  const pid_t child = ::fork();
  if (child == 0) {
    say_line_once("lines test", "child", "the child's line");
    ::_exit(0);
  }
  g_step.store(3);
  layer.join();
  detail::set_said_lines_made_hook_for_testing(nullptr);
  g_forker.store(0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "-1: the child hung";
}

}  // namespace
}  // namespace kvn::platform
