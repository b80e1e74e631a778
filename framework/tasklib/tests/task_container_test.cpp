/*
 * Checks how a task container waits for its tasks, cancels them, reports a timeout and holds up
 * its own destruction, and how the module-wide container and the tasks module behave at process
 * exit. The fixture's fake processor keeps tasks queued until run_next() is called, so each test
 * decides when a pending task runs. The exit tests need a process of their own: a child prints
 * lines, and the parent checks their order and the exit code.
 */
#include "framework/tasklib/task_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "framework/core/at_exit_actions.h"
#include "framework/core/fatal.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::tasklib {
namespace {

using testing::test_event;

using testing::fake_task_processor;

class TaskContainerTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake_task_processor> processor = std::make_shared<fake_task_processor>();
  std::shared_ptr<task_container> container = task_container::create();
  std::shared_ptr<task_container_low_level_ifc> low_level = container->get_low_level();
};

TEST_F(TaskContainerTest, ZeroWaitAnswersAtOnceAndSkipsTheCallersOwnTask) {
  EXPECT_TRUE(low_level->wait(0, false));  // empty
  auto pending = create_task(processor, low_level, "pending", [] {});
  EXPECT_FALSE(low_level->wait(0, false));
  processor->run_next();
  EXPECT_TRUE(low_level->wait(0, false));

  bool inside = false;
  // The task has not ended while its body runs, yet the wait inside it answers true. If the
  // caller's own task counted, a task waiting for its container would wait for itself.
  auto own = create_task(processor, low_level, "own", [&] { inside = low_level->wait(0, false); });
  processor->run_next();
  EXPECT_TRUE(inside);
  EXPECT_TRUE(low_level->wait(INT64_MAX, false));
}

TEST_F(TaskContainerTest, TaskAddedAfterCancelAllEndsAtOnceOnTheAddingThread) {
  low_level->cancel_all();
  bool called = false;
  auto late = create_task(processor, low_level, "late", [&] { called = true; });
  // run_next() has not been called yet, so the task must have ended inside create_task.
  EXPECT_TRUE(late.wait(0));
  EXPECT_THROW(late.get(), canceled_exception);
  EXPECT_FALSE(called);
  processor->run_next();  // the queued entry finds the task already run
  EXPECT_FALSE(called);
}

TEST_F(TaskContainerTest, CancelAllCompletesQueuedTasksAndCancelAndWaitReportsTheEnd) {
  auto first = create_task(processor, low_level, "first", [] {});
  auto second = create_task(processor, low_level, "second", [] {});
  // Nothing runs the queue here, so the cancellation itself has to complete both tasks; otherwise
  // this unlimited wait would not return.
  EXPECT_TRUE(cancel_and_wait(*container, INT64_MAX));
  EXPECT_THROW(first.get(), canceled_exception);
  EXPECT_THROW(second.get(), canceled_exception);
  // The cancelled tasks have also left the processor's queue, while a task added after
  // cancel_all() leaves its entry behind.
  EXPECT_EQ(processor->queued(), 0u);
}

TEST_F(TaskContainerTest, TimedOutReportNamesThePendingTasksSorted) {
  kvn::testing::dump_recorder recorder;
  // Created in the order b, a, c, so a report in creation order would fail the comparison below.
  auto b = create_task(processor, low_level, "b", [] {});
  auto a = create_task(processor, low_level, "a", [] {});
  auto c = create_task(processor, low_level, "c", [] {});
  EXPECT_FALSE(low_level->wait(1000, false));
  EXPECT_TRUE(recorder.dumps().empty());
  // Both waits time out, but the second argument decides whether that is reported: the false call
  // above left no dump, this one leaves exactly one.
  EXPECT_FALSE(low_level->wait(1000, true));
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].code, 0xCEDE0103u);
  EXPECT_EQ(dumps[0].message, "task container timed out: a, b, c");
}

TEST_F(TaskContainerTest, DestroyingTheContainerWaitsForItsRunningTask) {
  test_event running, release, destroyed;
  auto busy = create_task(processor, low_level, "busy", [&] {
    running.set();
    release.wait();
  });
  std::thread worker([&] { processor->run_next(); });
  // Destruction may start only once the body is running, since a task still in the queue could
  // simply be cancelled.
  ASSERT_TRUE(running.wait());
  // Dropped first, so that container.reset() gives up the last reference the fixture holds.
  low_level.reset();
  std::thread destroyer([&] {
    container.reset();
    destroyed.set();
  });
  // The destroyer must still be blocked here, because the body cannot end before release is set.
  EXPECT_FALSE(destroyed.wait(100));
  release.set();
  EXPECT_TRUE(destroyed.wait());
  destroyer.join();
  worker.join();
}

// A task whose body reports that it ran, whatever the cancellation.
class reporting_task final : public basic_task {
 public:
  reporting_task() : basic_task("reporter", this_module_base()) {}
  void body() override {
    std::printf("drained %s\n", is_canceled() ? "cancelled" : "running");
    // The body runs during process exit, so its line is pushed out at once instead of relying on a
    // later flush.
    std::fflush(stdout);
  }
};

KVN_TEST_CHILD(module_container_drained_at_exit) {
  auto processor = std::make_shared<fake_task_processor>();
  auto task = std::make_shared<reporting_task>();
  // This task is not made by create_task, so it has to be put into the container by hand before it
  // is submitted.
  task->add_to_container(get_module_task_container()->get_low_level());
  processor->submit(task, false);
  kvn::testing::child_say("queued");
  return 0;  // the exit actions cancel the queued task, which then runs here
}

TEST(ModuleTaskContainer, IsDrainedAtExit) {
  auto child = kvn::testing::child_process::start("module_container_drained_at_exit");
  EXPECT_EQ(child.read_line(), "queued");
  // Coming after "queued", this line shows that the body ran once the child's main part was over,
  // with its cancellation already set.
  EXPECT_EQ(child.read_line(), "drained cancelled");
  EXPECT_EQ(child.wait(), 0);
}

KVN_TEST_CHILD(tasks_module_after_exit) {
  get_task_processor();  // creates the module
  // Every module goes; the module interfaces' records (200999) stay.
  kvn::lifetime::impl::at_exit_actions::run(201000);
  try {
    get_task_processor();
    kvn::testing::child_say("no exception");
  } catch (const kvn::exceptions::fatal& e) {
    kvn::testing::child_say(e.what());
  }
  std::fflush(stdout);
  // _exit skips the exit handlers, so the actions already run by hand are not started again. It
  // does not flush stdio either, hence the fflush before it.
  _exit(0);
}

TEST(TasksModuleAccess, GetterAfterTheModuleWasDestroyedFails) {
  auto child = kvn::testing::child_process::start("tasks_module_after_exit");
  EXPECT_EQ(child.read_line(), "Tasks module already destroyed");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn::tasklib
