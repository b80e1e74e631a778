// Log calls on threads that run while the process exits: a thread inside GetLogger
// while the final exit run releases the log module's instance record, and a thread
// that calls exit with a log context pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/at_exit_actions.h"
#include "framework/core/module_interface.h"
#include "framework/log/log.h"
#include "framework/log/log_context.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::log {
namespace {

struct child_result {
  int status = -1;
  std::vector<std::string> lines;
};

child_result run_child(const char* name) {
  auto process = kvn::testing::child_process::start(name);
  child_result result;
  while (auto line = process.read_line(std::chrono::seconds(60))) result.lines.push_back(*line);
  result.status = process.wait_for(std::chrono::seconds(60)).value_or(-1);
  return result;
}

// The meeting points of the logging thread and the exit run; never destroyed, as
// both use them at exit.
struct handoff {
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const char* seen = "nothing";
};
handoff* g_handoff = nullptr;
thread_local bool t_hold_in_get_weak_module = false;

// Holds the logging thread inside GetWeakModule, after it has taken the instance
// record, until the exit run has released the record.
void hold_logging_thread() {
  if (!t_hold_in_get_weak_module) return;
  t_hold_in_get_weak_module = false;
  SetEvent(g_handoff->reached);
  WaitForSingleObject(g_handoff->released, 60000);
}

KVN_TEST_CHILD(log_thread_across_exit) {
  g_handoff = new handoff;
  // The handle and the module exist before the thread starts.
  (void)GetLogger();
  kvn::mi::detail::weak_module_test_hook.store(&hold_logging_thread);
  // Runs after the final run has released the log module (201001) and the
  // interface's instance record (200999).
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(5, [] {
    SetEvent(g_handoff->released);
    const bool finished = WaitForSingleObject(g_handoff->finished, 60000) == WAIT_OBJECT_0;
    kvn::testing::child_say(std::string("thread ") + (finished ? g_handoff->seen : "still inside"));
  }));
  std::thread([] {
    t_hold_in_get_weak_module = true;
    g_handoff->seen = GetLogger() != nullptr ? "logger" : "no logger";
    SetEvent(g_handoff->finished);
  }).detach();
  if (WaitForSingleObject(g_handoff->reached, 60000) != WAIT_OBJECT_0) return 2;
  return 0;
}

TEST(LogAtExit, AThreadInsideGetLoggerWhileTheExitRunReleasesTheModuleGetsNoLogger) {
  const child_result result = run_child("log_thread_across_exit");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, std::vector<std::string>{"thread no logger"});
}

KVN_TEST_CHILD(exit_from_worker_with_context) {
  std::thread([] {
    context::push("Worker");
    kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(5, [] {
      kvn::testing::child_say("context " + std::string(detail::current_context()));
    }));
    std::exit(0);
  }).join();
  return 3;
}

TEST(LogAtExit, AThreadThatCallsExitKeepsItsContextForTheExitActions) {
  const child_result result = run_child("exit_from_worker_with_context");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, std::vector<std::string>{"context Worker"});
}

}  // namespace
}  // namespace kvn::log
