/*
 * Runs tasks on real processors: a private one limited to a single worker and the module's shared
 * one. Together the tests follow a task through queueing, cancellation, results and continuations,
 * and then through the closing of the module at process exit. Events fix the order between the
 * test thread and the workers, so no test relies on sleeping for a while. The exit case needs a
 * process of its own, so it runs in a child that reports to the parent test line by line.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/performance_logger_storage_module.h"
#include "framework/tasklib/task_processor_thread_policy_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/tasks_core_module.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::tasklib {
namespace {

using testing::test_event;

// One worker at most, so that a second task stays queued behind a busy first one.
class single_worker_policy final : public task_processor_thread_policy_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  std::size_t get_max_threads() const override { return 1; }
  void reserved_hook(void*) override {}
  std::size_t get_min_idle_threads() const override { return 0; }
  kvn::threading::universal_timeout get_idle_timeout() const override { return 10000000; }
  kvn::threading::universal_timeout get_idle_wait(kvn::threading::universal_timeout) const override {
    return 10000000;
  }
  void on_task_taken(task_processor_ifc*, thread*) override {}
  bool should_retire(task_processor_ifc*, thread*, kvn::threading::universal_timeout, std::size_t,
                     std::size_t) const override {
    return false;
  }
  // With no threads yet, 0 < 1 lets the first worker start; with one running, 1 < 1 refuses a
  // second.
  bool may_add_thread(std::size_t total) const override { return total < 1; }
  int get_start_priority() const override { return THREAD_PRIORITY_NORMAL; }
  int get_run_priority() const override { return THREAD_PRIORITY_NORMAL; }
  int get_idle_priority() const override { return THREAD_PRIORITY_NORMAL; }
  kvn::threading::universal_timeout get_task_wait_limit() const override { return INT64_MAX; }
  kvn::threading::universal_timeout get_busy_limit() const override { return INT64_MAX; }
};

// The first task blocks the only worker until release is set, so the second can't start and its
// cancellation has to end it without a worker. Both lambdas capture locals by reference, so both
// tasks must have ended before the test returns.
TEST(TasksOnAProcessor, QueuedTaskCancelledEndsAtOnceWhileTheWorkerIsBusy) {
  auto processor =
      acquire_tasks_module()->create_task_processor(std::make_shared<single_worker_policy>(), "single_worker");
  auto container = task_container::create();
  test_event running, release;
  auto busy = create_task(processor, container->get_low_level(), "busy", [&] {
    running.set();
    release.wait();
  });
  // Without this wait the busy task might not have reached the worker yet, and the checks below
  // would prove nothing about a queued task.
  ASSERT_TRUE(running.wait());
  bool called = false;
  auto queued = create_task(processor, container->get_low_level(), "queued", [&] { called = true; });
  EXPECT_FALSE(queued.wait(0));
  EXPECT_FALSE(queued.cancel());
  EXPECT_TRUE(queued.wait(0));  // ended on this thread: the only worker is still busy
  EXPECT_FALSE(busy.wait(0));
  // The wait above reports only that the task ended; get is what tells a cancelled end from a
  // normal one, by throwing.
  EXPECT_THROW(queued.get(), canceled_exception);
  EXPECT_FALSE(called);
  // Must come before busy.get(), which would otherwise wait for a task that is itself waiting for
  // this event.
  release.set();
  busy.get();
  // The container's tasks are finished off first, and only then is the processor shut down.
  EXPECT_TRUE(cancel_and_wait(*container, INT64_MAX));
  processor->shutdown_and_wait(INT64_MAX);
}

TEST(TasksOnAProcessor, ValuesAndContinuationsOnTheGlobalProcessor) {
  auto container = task_container::create();
  auto processor = get_task_processor();
  auto first = create_task(processor, container->get_low_level(), "first", [] { return 5ul; });
  // The continuation receives the finished first task, not its value, and reads the 5 through get,
  // so second yields 5 + 1 = 6.
  auto second = first.then(container->get_low_level(), "second",
                           [](task<unsigned long> done) { return done.get() + 1; });
  EXPECT_EQ(second.get(), 6ul);
  // Reading the result inside the continuation did not use it up: first still gives 5.
  EXPECT_EQ(first.get(), 5ul);
  // Appended after the end: submitted at once to the same processor.
  auto third = first.then(container->get_low_level(), "third", [](task<unsigned long> done) { return done.get() * 2; });
  EXPECT_EQ(third.get(), 10ul);
  // This task has its value from the start and no function to run, so even a zero wait succeeds.
  auto ended = make_ended_task(processor, 3ul);
  EXPECT_TRUE(ended.wait(0));
  EXPECT_EQ(ended.get(), 3ul);
}

TEST(TasksModuleAccess, SharedProcessorAndSchedulerAreTheModules) {
  auto module = acquire_tasks_module();
  EXPECT_EQ(get_task_processor(), module->get_global_task_proc());
  EXPECT_EQ(get_task_scheduler(), module->get_task_scheduler());
  EXPECT_NE(acquire_performance_logger_storage_module(), nullptr);
}

// A task still running when the module goes at exit: its cancellation comes
// from the module's shutdown, when the module's getters no longer answer.
KVN_TEST_CHILD(getter_while_the_module_closes) {
  // A plain pointer, so that the task calls the getter on the very module that is closing and
  // doesn't have to acquire it again at that point.
  tasks_core_module* module = acquire_tasks_module().get();
  test_event running;
  auto t = create_task(get_task_processor(), nullptr, "outliving", [module, &running] {
    running.set();
    try {
      // The sleep has no end of its own; the task leaves it only when cancellation throws
      // canceled_exception.
      sleep(kvn::threading::universal_timeout::infinite());
    } catch (const canceled_exception&) {
      try {
        // The getter is expected to throw. If it returned, the child would say "answered" and the
        // parent's comparison of the second line would fail.
        module->get_low_priority_task_proc();
        kvn::testing::child_say("answered");
      } catch (const kvn::exceptions::error& e) {
        kvn::testing::child_say(e.what());
      }
      // Passed on after the report, so that the cancellation still leaves the task's function as
      // an exception instead of looking like a normal return.
      throw;
    }
  });
  // Makes sure the task has started before the child returns, and that the task is done with the
  // event, a local of this function.
  running.wait();
  kvn::testing::child_say("running");
  return 0;
}

// The order of the lines matters: the child says "running" before it returns, and the error text
// can only follow once shutdown has cancelled the sleeping task. The exit code 0 shows that the
// child still ended normally after that.
TEST(TasksModuleAccess, GettersFailWhileTheModuleCloses) {
  auto child = kvn::testing::child_process::start("getter_while_the_module_closes");
  EXPECT_EQ(child.read_line(), "running");
  EXPECT_EQ(child.read_line(), "Task module is already closed");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn::tasklib
