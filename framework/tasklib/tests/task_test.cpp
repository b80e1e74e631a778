/*
 * Runs tasks against a fake processor, so that the test decides when and on which thread a body
 * runs. create_task queues a task there, and it stays queued until the test calls run_next; a task
 * built by hand is passed to execute or run directly. Where a test must act in the middle of a
 * run, the body signals one event and blocks on another while a worker thread drives it. Bodies
 * capture the test's locals by reference, so the worker is joined before those locals are read
 * back or go out of scope.
 */
#include "framework/tasklib/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>
#include <stdexcept>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/thread_description.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/tests/test_event.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib {
namespace {

using testing::test_event;

using testing::fake_task_processor;

// For waits that should end with the task itself: if the task doesn't end, the test hangs instead
// of reporting a timeout.
constexpr std::int64_t forever = INT64_MAX;

// GoogleTest builds a new fixture for each test, so no queued task or container state carries over
// from one test to the next.
class TaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake_task_processor> processor = std::make_shared<fake_task_processor>();
  std::shared_ptr<task_container> container = task_container::create();
  std::shared_ptr<task_container_low_level_ifc> low_level = container->get_low_level();
};

// Calls run three times: the first is held inside the body, the second overlaps it and the third
// comes after the end. The body's counter and the task's own statistics must both stay at 1, so a
// refused call isn't counted as a run.
TEST_F(TaskTest, RunsOnceWhoeverCallsRunAgain) {
  std::atomic<int> calls{0};
  test_event entered, release;
  auto t = create_task(processor, low_level, "once", [&] {
    ++calls;
    entered.set();
    release.wait();
  });
  std::thread worker([&] { processor->run_next(); });
  ASSERT_TRUE(entered.wait());
  // Has to return without waiting for the body: this same thread sets `release` afterwards, so a
  // call that blocked here would hang the test.
  t.get_task()->run(true);  // while the first run is in progress
  release.set();
  worker.join();
  t.get_task()->run(true);  // after it ended
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(t.wait(0));
  EXPECT_EQ(t.get_task()->get_statistics().runs, 1u);
}

TEST_F(TaskTest, CancelWhileQueuedCompletesOnTheCancellingThread) {
  bool called = false;
  auto t = create_task(processor, low_level, "queued", [&] { called = true; });
  EXPECT_EQ(processor->queued(), 1u);
  EXPECT_FALSE(t.wait(0));
  // The result tells whether the task was cancelled before this call: false here, true for the
  // repeated call further down.
  EXPECT_FALSE(t.cancel());
  EXPECT_TRUE(t.wait(0));
  // The cancellation also took the entry out of the processor's queue, which is why the run_next
  // at the end finds nothing and returns false.
  EXPECT_EQ(processor->queued(), 0u);
  EXPECT_FALSE(called);
  EXPECT_THROW(t.get(), canceled_exception);
  EXPECT_TRUE(t.cancel());
  EXPECT_FALSE(processor->run_next());
}

TEST_F(TaskTest, GetRethrowsTheFirstExceptionAndGivesTheValue) {
  // The return type is spelled out because a lambda that just throws would be deduced as returning
  // void, and the task would then not be a typed one.
  auto failing = create_task(processor, low_level, "failing", []() -> unsigned long {
    throw kvn::exceptions::error(5, "denied");
  });
  auto value = create_task(processor, low_level, "value", [] { return 42ul; });
  processor->run_next();
  processor->run_next();
  try {
    failing.get();
    // Reached when get returns normally; without this line a missing exception would let the test
    // pass unnoticed. The try block is used because the exception's contents are checked too.
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), "denied");
  }
  EXPECT_EQ(value.get(), 42ul);
}

// A task whose body and after-body hook both throw.
class two_failures final : public detail::task_with_value<void> {
 public:
  two_failures() : task_with_value<void>("two", this_module_base()) {}
  void body() override { throw std::runtime_error("first"); }
  void after_body() override { throw std::runtime_error("second"); }
};

// Both throws stay inside execute, which runs the task on this thread. get must then deliver
// "first": an exception from the after-body hook may not replace the one already stored by the
// body.
TEST_F(TaskTest, FirstCapturedExceptionStaysStored) {
  auto made = std::make_shared<two_failures>();
  processor->execute(made, true);
  task<void> t(made);
  try {
    t.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// A task that ends without storing a value.
class no_value final : public detail::task_with_value<unsigned long> {
 public:
  no_value() : task_with_value<unsigned long>("", this_module_base()) {}
  void body() override {}
};

// The body returns normally but stores nothing, so the task ends without a value and without an
// exception of its own. get must report that instead of returning an unset number.
TEST_F(TaskTest, TypedTaskWithoutValueSaysSo) {
  auto made = std::make_shared<no_value>();
  processor->execute(made, true);
  try {
    task<unsigned long>(made).get();
    ADD_FAILURE() << "no exception";
  } catch (const return_value_not_stored_yet& e) {
    EXPECT_STREQ(e.what(), "Return value of task has not been stored yet.");
  }
  // The run filled in the class's type name.
  const std::string name = made->get_name();
  // rfind with position 0 can match at the very start, so this is a prefix test. The class sits in
  // an unnamed namespace, whose spelling lies between the prefix and the class name, hence the
  // separate search below.
  EXPECT_EQ(name.rfind("class ", 0), 0u) << name;
  EXPECT_NE(name.find("no_value"), std::string::npos) << name;
}

TEST_F(TaskTest, SecondProcessorIsRefusedAndTheSameOneAccepted) {
  auto t = create_task(processor, low_level, "bound", [] {});
  auto other = std::make_shared<fake_task_processor>();
  // create_task has already bound the task to this processor; naming the same one again is
  // harmless, while another one's submit throws.
  EXPECT_NO_THROW(t.get_task()->set_processor(processor));
  try {
    other->submit(t.get_task(), false);
    ADD_FAILURE() << "no exception";
  } catch (const task_is_already_submitted& e) {
    EXPECT_STREQ(e.what(), "The task was already submitted.");
  }
  // The refused submit left the first binding intact. Taking the processor also clears it, so the
  // order of these two checks matters.
  EXPECT_EQ(t.get_task()->take_processor(), processor);
  EXPECT_EQ(t.get_task()->get_processor(), nullptr);
}

TEST_F(TaskTest, TaskNamesItsThreadAndIsItsCancellationScopeWhileRunning) {
  std::wstring during;
  cancellation_ifc* scope = nullptr;
  std::wstring before, after;
  auto t = create_task(processor, low_level, "describer", [&] {
    during = detail::current_thread_description();
    scope = this_task_cancellation().innermost();
  });
  std::thread worker([&] {
    // Set on a worker, so that the description of the thread running the tests stays as it was.
    SetThreadDescription(GetCurrentThread(), L"worker");
    before = detail::current_thread_description();
    processor->run_next();
    after = detail::current_thread_description();
  });
  worker.join();
  EXPECT_EQ(before, L"worker");
  EXPECT_EQ(during, L"worker - describer");
  EXPECT_EQ(after, L"worker");
  // The cast gives the address of the task's cancellation_ifc base, the type that innermost
  // returns. The pointer is compared and not dereferenced, as the body has ended by now.
  EXPECT_EQ(scope, static_cast<cancellation_ifc*>(t.get_task().get()));
}

// A thread's thread-local objects go before it ends; one made before the thread
// ran its first task goes after the thread's own task state and may still run a
// task then (as static objects may on the main thread at exit).
TEST_F(TaskTest, TaskRunFromAThreadLocalDestructorAfterEarlierTasksNamesItsThread) {
  std::wstring early_during, late_during;
  auto early = create_task(processor, low_level, "early task with a long name",
                           [&] { early_during = detail::current_thread_description(); });
  auto late = create_task(processor, low_level, "late", [&] { late_during = detail::current_thread_description(); });
  std::thread worker([&] {
    struct runs_at_thread_exit {
      std::function<void()> action;
      ~runs_at_thread_exit() {
        if (action) action();
      }
    };
    SetThreadDescription(GetCurrentThread(), L"worker thread with a long name");
    // Must come before the first run_next: thread-local objects are destroyed in reverse order of
    // construction, so this one outlives what the first task creates on the thread.
    thread_local runs_at_thread_exit at_exit;
    // Runs after the worker's lambda has returned, so it may not use that lambda's locals. The
    // processor belongs to the fixture, which outlives the join.
    at_exit.action = [&] { processor->run_next(); };
    processor->run_next();
  });
  // The thread's thread-local destructors have finished when join returns, so `late_during` has
  // been written and can be read without a lock.
  worker.join();
  EXPECT_EQ(early_during, L"worker thread with a long name - early task with a long name");
  EXPECT_EQ(late_during, L"worker thread with a long name - late");
  EXPECT_TRUE(late.wait(0));
}

// The name is converted from UTF-8 and joined to the thread's description, or
// stands alone on a thread without one.
TEST_F(TaskTest, ThreadDescriptionJoinsTheConvertedName) {
  struct Case {
    const wchar_t* thread;
    const char* name;
    const wchar_t* during;
  };
  // An empty description counts as none, so the first case has no " - " separator. The last name
  // is a single code point above U+FFFF: its four UTF-8 bytes become two wchar_t units on Windows,
  // a surrogate pair.
  for (const Case c : {Case{L"", "plain", L"plain"},
                       Case{L"w\u00f6rker", "\xd0\xb7\xd0\xb0\xd0\xb4\xd0\xb0\xd1\x87\xd0\xb0 \xe2\x9c\x93",
                            L"w\u00f6rker - \u0437\u0430\u0434\u0430\u0447\u0430 \u2713"},
                       Case{L"worker", "\xf0\x9f\x98\x80", L"worker - \U0001F600"}}) {
    SCOPED_TRACE(c.name);
    std::wstring during, after;
    auto t = create_task(processor, low_level, c.name, [&] { during = detail::current_thread_description(); });
    std::thread worker([&] {
      SetThreadDescription(GetCurrentThread(), c.thread);
      processor->run_next();
      after = detail::current_thread_description();
    });
    worker.join();
    EXPECT_EQ(during, c.during);
    // The task's name is gone again after the run, and for the first case the description is back
    // to empty.
    EXPECT_EQ(after, c.thread);
  }
}

// Cancelling may raise the running thread's priority but not lower it: below normal becomes
// normal, normal stays, and above normal stays above normal.
TEST_F(TaskTest, CancellingRaisesABelowNormalRunningThreadToNormal) {
  struct Case {
    int priority;
    int after_cancel;
  };
  for (const Case c : {Case{THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL},
                       Case{THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_NORMAL},
                       Case{THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL}}) {
    SCOPED_TRACE(c.priority);
    test_event running, canceled;
    HANDLE worker_handle = nullptr;
    auto t = create_task(processor, low_level, "cancellable", [&] {
      running.set();
      canceled.wait();
    });
    std::thread worker([&] {
      SetThreadPriority(GetCurrentThread(), c.priority);
      // GetCurrentThread yields a pseudo handle that means whichever thread uses it. The test
      // thread needs a real handle to ask for the worker's priority.
      worker_handle = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
      // Done before run_next, so that the task's ended state already knows the thread and its
      // handle when cancel is called.
      t.get_task()->get_ended_state()->set_running_thread(GetCurrentThreadId(),
                                                          kvn::wrappers::basic_shared_handle(worker_handle));
      processor->run_next();
    });
    // The body signals after the worker has stored its handle, so `worker_handle` is set from here
    // on.
    ASSERT_TRUE(running.wait());
    t.cancel();
    // Checked while the body is still held, so the change must have been made by the time cancel
    // returns and not at the end of the task.
    EXPECT_EQ(GetThreadPriority(worker_handle), c.after_cancel);
    canceled.set();
    worker.join();
  }
}

// Cancelling doesn't stop a body that is already running; this one ends because it polls. If the
// cancellation didn't show in the thread's scope, the loop would go on and the join would hang.
TEST_F(TaskTest, RunningTaskSeesItsCancellation) {
  test_event running;
  std::atomic<bool> saw_cancel{false};
  auto t = create_task(processor, low_level, "observer", [&] {
    running.set();
    while (!this_task_cancellation().is_canceled()) Sleep(1);
    saw_cancel = true;
  });
  std::thread worker([&] { processor->run_next(); });
  ASSERT_TRUE(running.wait());
  EXPECT_FALSE(t.cancel());
  worker.join();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(t.wait(0));
}

TEST_F(TaskTest, ThenOnAnEndedTaskSubmitsAtOnce) {
  auto first = make_ended_task(processor, 7ul);
  EXPECT_TRUE(first.wait(0));
  EXPECT_EQ(first.get(), 7ul);
  // The continuation receives the ended task and not its value, so its own get call fetches the 7
  // and the result is 8. Had the first task failed, that get would rethrow inside the
  // continuation.
  auto second = first.then(low_level, "second", [](task<unsigned long> done) { return done.get() + 1; });
  EXPECT_EQ(processor->queued(), 1u);
  processor->run_next();
  EXPECT_EQ(second.get(), 8ul);
}

TEST_F(TaskTest, ThenOnAQueuedTaskWaitsForItsEnd) {
  std::vector<int> order;
  auto first = create_task(processor, low_level, "first", [&] { order.push_back(1); });
  auto second = first.then(low_level, "second", [&](task<void> done) {
    done.get();
    order.push_back(2);
  });
  // Just the first task is queued. Its run takes it out and submits the continuation, so the count
  // is 1 again after the first run_next.
  EXPECT_EQ(processor->queued(), 1u);
  processor->run_next();
  EXPECT_EQ(processor->queued(), 1u);
  processor->run_next();
  second.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A continuation goes to the processor of the task it follows. With none there it can't run, so it
// must end as cancelled, or whoever waits for it would wait without end.
TEST_F(TaskTest, ContinuationOfATaskThatNeverRanIsCancelled) {
  // Never submitted: the task has no processor.
  auto made = std::make_shared<detail::task_with_proc<void, std::function<void()>>>(
      "never", this_module_base(), std::function<void()>([] {}));
  // Done by hand because the task is built without create_task, which is otherwise given the
  // container.
  made->add_to_container(low_level);
  task<void> never(made);
  bool continued = false;
  auto next = never.then(low_level, "next", [&](task<void>) { continued = true; });
  never.cancel();
  EXPECT_TRUE(next.wait(0));
  EXPECT_THROW(next.get(), canceled_exception);
  EXPECT_FALSE(continued);
  // Appended after the end: cancelled at once.
  auto late = never.then(low_level, "late", [&](task<void>) { continued = true; });
  EXPECT_TRUE(late.wait(0));
  EXPECT_THROW(late.get(), canceled_exception);
  EXPECT_FALSE(continued);
}

// Runs tasks handed to execute; every submit fails with what `fail` throws.
class refusing_processor final : public testing::test_task_processor_base,
                                 public std::enable_shared_from_this<refusing_processor> {
 public:
  explicit refusing_processor(std::function<void()> fail) : fail_(std::move(fail)) {}
  void submit(const std::shared_ptr<task_ifc>&, bool) override { fail_(); }

 private:
  std::function<void()> fail_;
};

// Checks that a failing submit harms neither the finished task nor the other continuation. There
// are two continuations so that giving up after the first failure would leave `next2` without an
// end.
TEST_F(TaskTest, ContinuationsThatCantBeSubmittedAreCancelledAndTheTaskStillEnds) {
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"canceled", [] { throw canceled_exception(); }},
      {"error", [] { throw std::runtime_error("no submit"); }},
  };
  for (const auto& [name, fail] : failures) {
    SCOPED_TRACE(name);
    auto refusing = std::make_shared<refusing_processor>(fail);
    auto made = std::make_shared<detail::task_with_proc<void, std::function<void()>>>(
        "first", this_module_base(), std::function<void()>([] {}));
    made->add_to_container(low_level);
    // Binds the processor without submitting, which would throw. The task can then be run directly
    // while its continuations still go to the refusing processor.
    made->set_processor(refusing);
    task<void> first(made);
    std::atomic<int> continued{0};
    auto next1 = first.then(low_level, "next1", [&](task<void>) { ++continued; });
    auto next2 = first.then(low_level, "next2", [&](task<void>) { ++continued; });
    const std::wstring description = detail::current_thread_description();
    // Submits both continuations as the task ends, on this thread; their exceptions must not come
    // out of run.
    made->run(true);
    EXPECT_TRUE(first.wait(0));
    // The submit failures belong to the continuations and are not stored as the first task's
    // exception.
    EXPECT_NO_THROW(first.get());
    for (auto* next : {&next1, &next2}) {
      EXPECT_TRUE(next->wait(0));
      EXPECT_THROW(next->get(), canceled_exception);
    }
    EXPECT_EQ(continued.load(), 0);
    // Succeeds at once, so neither the task nor its cancelled continuations keep the container
    // open.
    EXPECT_TRUE(low_level->wait(0, false));
    EXPECT_EQ(detail::current_thread_description(), description);
  }
}

TEST_F(TaskTest, WaitGivesUpAfterItsTimeout) {
  auto t = create_task(processor, low_level, "pending", [] {});
  EXPECT_FALSE(t.wait(0));
  // Nobody runs the task yet, so this call really waits and times out, while the 0 before it
  // merely polls.
  EXPECT_FALSE(t.wait(20000));
  std::thread worker([&] { processor->run_next(); });
  EXPECT_TRUE(t.wait(forever));
  worker.join();
  EXPECT_TRUE(t.get_task()->is_ended());
}

}  // namespace
}  // namespace kvn::tasklib

namespace kvn::tasklib {
namespace {

// The cancellation scope of a task-library thread as a task sees it: it offers
// the thread's sleep, whose wake-ups are counted.
class sleeping_thread_scope final : public cancellation_base, public sleep_ifc {
 public:
  void* query_interface(const interface_id& id) override {
    // The result travels as void*, so it must already point to the sleep_ifc part; converting
    // `this` directly could give the address of another base.
    if (id == sleep_ifc::id) return static_cast<sleep_ifc*>(this);
    return cancellation_base::query_interface(id);
  }
  // Doesn't sleep; the test needs the wake-ups counted and no real delay.
  bool sleep(DWORD) override { return is_canceled(); }
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

TEST_F(TaskTest, CancellingARunningTaskWakesItsThreadsSleepUntilTheBodyEnds) {
  sleeping_thread_scope thread_scope;
  test_event running, release;
  auto t = create_task(processor, low_level, "sleeper", [&] {
    running.set();
    release.wait();
  });
  std::thread worker([&] {
    // Pushed before the task runs, so the task finds it as the scope around its own, and popped on
    // the same thread, since the scope is a local of the test.
    this_task_cancellation().push(&thread_scope);
    processor->run_next();
    this_task_cancellation().pop(&thread_scope);
  });
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(thread_scope.wakes.load(), 0);
  t.cancel();
  // The wake-up has happened when cancel returns, while the body is still held by `release`.
  EXPECT_EQ(thread_scope.wakes.load(), 1);
  release.set();
  worker.join();
  thread_scope.cancel();  // the callback left the thread's scopes with the body
  // Still 1: a callback left behind on the thread's scope would have made it 2.
  EXPECT_EQ(thread_scope.wakes.load(), 1);
}

}  // namespace
}  // namespace kvn::tasklib
