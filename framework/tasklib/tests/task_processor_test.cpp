#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "framework/core/handle_wrappers.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/tasklib/cpu_idle_share.h"
#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/synchronous_wait.h"
#include "framework/tasklib/unbiased_clock.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/thread_policies.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_processor.h"
#include "framework/tasklib/tasks_core_module.h"
#include "platform/sync/event.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/priority_rows.h"

namespace kvn::tasklib {
namespace {

constexpr std::int64_t infinite = std::numeric_limits<std::int64_t>::max();

kvn::wrappers::win_handle make_event() { return kvn::wrappers::win_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// At most one worker, none kept idle.
struct single_worker_policy : detail::std_priority_thread_policy {
  std::size_t get_max_threads() const override { return 1; }
  std::size_t get_min_idle_threads() const override { return 0; }
};

// Live workers of `processor` in the thread registry.
std::size_t worker_count(const task_processor_ifc& processor) {
  std::size_t count = 0;
  for (const auto& [id, record] : thread::class_data().snapshot()) {
    auto running = record.object.lock();
    auto* worker = dynamic_cast<task_processor::task_processor_thread*>(running.get());
    if (worker != nullptr && worker->processor() == dynamic_cast<const task_processor*>(&processor) &&
        !record.ended_state->is_ended())
      ++count;
  }
  return count;
}

class TaskProcessor : public ::testing::Test {
 protected:
  std::shared_ptr<task_processor_ifc> make(std::shared_ptr<task_processor_thread_policy_ifc> policy) {
    return detail::make_task_processor(std::move(policy), "test_proc");
  }
  void TearDown() override { SetEvent(release.get()); }

  kvn::wrappers::win_handle release = make_event();
  std::mutex mutex;
  std::vector<std::string> order;
  void record(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(name);
  }
};

TEST_F(TaskProcessor, UrgentTasksRunFirstThenInSubmissionOrder) {
  auto processor = make(std::make_shared<single_worker_policy>());
  auto entered = make_event();
  auto blocker = create_task(processor, nullptr, "blocker", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  ASSERT_EQ(worker_count(*processor), 1u);

  // At the maximum a non-urgent task starts no worker.
  std::vector<task<void>> tasks;
  for (const char* name : {"a", "b", "c"})
    tasks.push_back(create_task(processor, nullptr, name, [this, name] { record(name); }));
  EXPECT_EQ(worker_count(*processor), 1u);
  // An urgent one starts a worker beyond the maximum, which takes it first.
  tasks.push_back(create_task(processor, nullptr, "u", [this] { record("u"); }, true));
  EXPECT_EQ(worker_count(*processor), 2u);
  for (auto& t : tasks) t.get();
  EXPECT_EQ(order, (std::vector<std::string>{"u", "a", "b", "c"}));
  SetEvent(release.get());
  blocker.get();
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
}

TEST_F(TaskProcessor, AnIdleWorkerIsWokenBeforeANewThreadIsStarted) {
  auto processor = make(std::make_shared<detail::std_priority_thread_policy>());
  auto* concrete = dynamic_cast<task_processor*>(processor.get());
  DWORD first_thread = 0, second_thread = 0;
  create_task(processor, nullptr, "first", [&] { first_thread = GetCurrentThreadId(); }).get();
  // The worker goes idle right after the task's end.
  while (concrete->idle_worker_count() != 1) SwitchToThread();
  create_task(processor, nullptr, "second", [&] { second_thread = GetCurrentThreadId(); }).get();
  EXPECT_EQ(first_thread, second_thread);
  EXPECT_EQ(worker_count(*processor), 1u);
  EXPECT_TRUE(processor->stop_threads_and_wait(infinite));
  EXPECT_EQ(worker_count(*processor), 0u);
}

TEST_F(TaskProcessor, ShutdownWaitsForRunningTasksUpToTheTimeout) {
  auto processor = make(std::make_shared<single_worker_policy>());
  auto entered = make_event();
  std::atomic<bool> saw_cancel{false};
  auto running = create_task(processor, nullptr, "running", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);  // does not look at its cancellation
    saw_cancel = this_task_cancellation().is_canceled();
  });
  WaitForSingleObject(entered.get(), INFINITE);
  auto queued = create_task(processor, nullptr, "queued", [] {});

  EXPECT_FALSE(processor->shutdown_and_wait(20000));
  EXPECT_TRUE(processor->is_closed());
  EXPECT_THROW(queued.get(), canceled_exception);
  EXPECT_FALSE(running.wait(0));

  SetEvent(release.get());
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
  EXPECT_TRUE(running.wait(0));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(worker_count(*processor), 0u);
}

TEST_F(TaskProcessor, ClosedProcessorCancelsNewTasksAndRemoveTakesATaskOnce) {
  auto processor = make(std::make_shared<single_worker_policy>());
  auto entered = make_event();
  auto blocker = create_task(processor, nullptr, "blocker", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  auto queued = create_task(processor, nullptr, "queued", [] {});
  EXPECT_TRUE(processor->remove(queued.get_task_ifc()));
  EXPECT_FALSE(processor->remove(queued.get_task_ifc()));
  EXPECT_FALSE(processor->remove(blocker.get_task_ifc()));

  processor->close();
  bool ran = false;
  auto refused = create_task(processor, nullptr, "refused", [&] { ran = true; });
  EXPECT_THROW(refused.get(), canceled_exception);
  EXPECT_FALSE(ran);
  SetEvent(release.get());
  blocker.get();
  queued.cancel();
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
}

TEST_F(TaskProcessor, TheFourSharedProcessorsRunTasksWithTheirPolicies) {
  auto module = detail::get_tasks_module();
  struct Case {
    std::shared_ptr<task_processor_ifc> processor;
    const char* name;
    int run_priority;
  };
  const Case cases[] = {
      {module->get_global_task_proc(), "global_task_proc", THREAD_PRIORITY_NORMAL},
      {module->get_low_priority_task_proc(), "low_priority_task_proc", THREAD_PRIORITY_BELOW_NORMAL},
      {module->get_background_task_proc(), "background_task_proc", THREAD_PRIORITY_IDLE},  // background mode
      {module->get_managed_task_proc(), "managed_task_proc", THREAD_PRIORITY_NORMAL},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.processor, nullptr) << c.name;
    EXPECT_EQ(dynamic_cast<task_processor*>(c.processor.get())->name(), c.name);
    int priority = 1000;
    DWORD worker_id = 0;
    create_task(c.processor, nullptr, "probe", [&] {
      priority = GetThreadPriority(GetCurrentThread());
      worker_id = GetCurrentThreadId();
    }).get();
    EXPECT_EQ(priority, c.run_priority) << c.name;
    auto worker = thread::class_data().find_thread(worker_id);
    ASSERT_NE(worker, nullptr) << c.name;
    EXPECT_EQ(worker->name(), c.name);
  }
  EXPECT_NE(module->get_global_task_proc(), module->get_managed_task_proc());
}

class names_logger final : public performance_logger_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return 4; }
  void task_finished(const char* name) override {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(name);
  }
  void reserved() override {}
  void stop() override {}
  void log_task_run(std::int32_t, const char*, std::uint64_t, double, double, double, const std::int64_t*) override {}
  std::mutex mutex;
  std::vector<std::string> names;
};

TEST_F(TaskProcessor, ThePerformanceLoggerHearsOfEveryFinishedTaskAndOfTheShutdown) {
  auto processor = make(std::make_shared<single_worker_policy>());
  auto logger = std::make_shared<names_logger>();
  int factory_calls = 0;
  auto factory = [&]() -> std::shared_ptr<performance_logger_ifc> {
    ++factory_calls;
    return logger;
  };
  EXPECT_EQ(processor->get_performance_logger(factory), logger);
  EXPECT_EQ(processor->get_performance_logger(factory), logger);
  EXPECT_EQ(factory_calls, 1);
  create_task(processor, nullptr, "first", [] {}).get();
  create_task(processor, nullptr, "second", [] {}).get();
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
  std::lock_guard<std::mutex> lock(logger->mutex);
  // The worker reports after the task's end, so the shutdown's report may not
  // be the last one; each task is reported once.
  std::vector<std::string> names = logger->names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "first", "second"}));
}

std::atomic<std::int64_t> watchdog_now{0};
std::int64_t watchdog_ticks() { return watchdog_now.load(); }

TEST_F(TaskProcessor, WatchdogForcesAWorkerWhenTheWorkersAreBusyTooLong) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  constexpr std::int64_t second = 10000000;
  kvn::testing::dump_recorder recorder;
  // A machine that is half idle, sampled in the future of the real clock.
  const std::int64_t base = unbiased_clock::ticks() + 3600 * second;
  detail::reset_cpu_idle_share({base, 0, 0, 0});
  update_cpu_idle_share({base + 30 * second, 10 * second, 10 * second, 10 * second});

  watchdog_now = 1000 * second;
  auto processor = detail::make_task_processor(std::make_shared<single_worker_policy>(), "watched", &watchdog_ticks);
  auto entered = make_event();
  auto blocker = create_task(processor, nullptr, "blocker", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  auto waiting = create_task(processor, nullptr, "waiting", [] {});
  // Within the grace period the watchdog stays silent.
  watchdog_now += 170 * second;
  auto second_one = create_task(processor, nullptr, "second", [] {});
  EXPECT_EQ(worker_count(*processor), 1u);
  EXPECT_TRUE(recorder.dumps().empty());
  // After it, no task has been taken for longer than the 60 s busy limit.
  watchdog_now += 20 * second;
  auto third = create_task(processor, nullptr, "third", [] {});
  waiting.get();
  second_one.get();
  third.get();
  const auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].message, "task_processor (watched): all threads are busy for long time.");
  SetEvent(release.get());
  blocker.get();
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
  detail::reset_cpu_idle_share(get_system_times_sample());
}

// One worker at most; its first idle wait after `arm` stops until `proceed` is
// set (and says so through `entered`).
struct gated_idle_policy : single_worker_policy {
  kvn::wrappers::win_handle entered = make_event();
  kvn::wrappers::win_handle proceed = make_event();
  mutable std::atomic<bool> armed{false};
  kvn::threading::universal_timeout get_idle_wait(kvn::threading::universal_timeout idle) const override {
    if (armed.exchange(false)) {
      SetEvent(entered.get());
      WaitForSingleObject(proceed.get(), 10000);
    }
    return single_worker_policy::get_idle_wait(idle);
  }
};

// stop_threads_and_wait cancels the idle worker; a task submitted before that
// worker has left must not wait for it: at the policy's maximum it starts a new
// worker instead of staying in the queue for nobody.
TEST_F(TaskProcessor, ATaskSubmittedWhileStoppingAtTheMaximumStillRuns) {
  auto policy = std::make_shared<gated_idle_policy>();
  auto processor = make(policy);
  auto* concrete = dynamic_cast<task_processor*>(processor.get());
  policy->armed = true;
  create_task(processor, nullptr, "first", [] {}).get();
  ASSERT_EQ(WaitForSingleObject(policy->entered.get(), 10000), WAIT_OBJECT_0);
  ASSERT_EQ(concrete->idle_worker_count(), 1u);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] { stopped = processor->stop_threads_and_wait(20000000); });
  while (concrete->idle_worker_count() != 0) SwitchToThread();
  auto late = create_task(processor, nullptr, "late", [] {});
  SetEvent(policy->proceed.get());
  EXPECT_TRUE(late.wait(5000000));
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
}

// Idle workers beyond the policy's minimum retire after its idle timeout.
TEST_F(TaskProcessor, IdleWorkersRetireAfterTheIdleTimeoutDownToTheMinimum) {
  struct quick_retiring_policy : detail::std_priority_thread_policy {
    explicit quick_retiring_policy(std::size_t kept) : kept(kept) {}
    std::size_t get_min_idle_threads() const override { return kept; }
    kvn::threading::universal_timeout get_idle_timeout() const override { return 50000; }  // 50 ms
    std::size_t kept;
  };
  struct Case {
    std::size_t minimum;
    std::size_t left;
  };
  // The minimum counts the asking worker among the idle ones.
  for (const Case c : {Case{0, 0}, Case{5, 1}}) {
    SCOPED_TRACE(c.minimum);
    auto processor = make(std::make_shared<quick_retiring_policy>(c.minimum));
    create_task(processor, nullptr, "one", [] {}).get();
    const DWORD start = GetTickCount();
    while (worker_count(*processor) != c.left && GetTickCount() - start < 10000) Sleep(10);
    EXPECT_EQ(worker_count(*processor), c.left);
    Sleep(300);  // several idle timeouts: a kept worker stays
    EXPECT_EQ(worker_count(*processor), c.left);
    EXPECT_TRUE(processor->shutdown_and_wait(infinite));
  }
}

// Above 16384 queued tasks a submit waits for room, at most 1 s, and then
// queues its task anyway.
TEST_F(TaskProcessor, SubmitsBeyondTheQueueLimitWaitForRoom) {
  auto processor = make(std::make_shared<single_worker_policy>());
  auto entered = make_event();
  auto blocker = create_task(processor, nullptr, "blocker", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  std::vector<task<void>> filler;
  filler.reserve(16385);
  for (int i = 0; i < 16385; ++i) filler.push_back(create_task(processor, nullptr, "filler", [] {}));

  // Full: the submit is held until the worker makes room.
  std::atomic<bool> submitted{false};
  std::optional<task<void>> held;
  std::thread pusher([&] {
    held.emplace(create_task(processor, nullptr, "held", [] {}));
    submitted = true;
  });
  Sleep(300);
  EXPECT_FALSE(submitted.load());
  SetEvent(release.get());
  pusher.join();
  EXPECT_TRUE(held->wait(infinite));

  // Full with nobody taking: the submit gives up waiting after its second.
  ResetEvent(release.get());
  ResetEvent(entered.get());
  auto second_blocker = create_task(processor, nullptr, "blocker 2", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  filler.clear();
  for (int i = 0; i < 16385; ++i) filler.push_back(create_task(processor, nullptr, "filler", [] {}));
  const DWORD start = GetTickCount();
  auto over = create_task(processor, nullptr, "over", [] {});
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 900u);
  EXPECT_LT(waited, 5000u);
  SetEvent(release.get());
  EXPECT_TRUE(over.wait(infinite));
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
}

// A policy that never adds a worker on its own: past the grace period the
// watchdog finds a stale task and no worker at all, reports it once and starts one.
TEST_F(TaskProcessor, WatchdogStartsAWorkerWhenThereIsNone) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  struct no_growth_policy : single_worker_policy {
    bool may_add_thread(std::size_t) const override { return false; }
  };
  constexpr std::int64_t second = 10000000;
  kvn::testing::dump_recorder recorder;
  const std::int64_t base = unbiased_clock::ticks() + 3600 * second;
  detail::reset_cpu_idle_share({base, 0, 0, 0});
  update_cpu_idle_share({base + 30 * second, 10 * second, 10 * second, 10 * second});

  watchdog_now = 1000 * second;
  auto processor = detail::make_task_processor(std::make_shared<no_growth_policy>(), "workerless", &watchdog_ticks);
  auto first = create_task(processor, nullptr, "first", [] {});
  watchdog_now += 170 * second;
  auto second_one = create_task(processor, nullptr, "second", [] {});
  EXPECT_EQ(worker_count(*processor), 0u);
  EXPECT_TRUE(recorder.dumps().empty());
  // Past the grace period and the 120 s task wait limit.
  watchdog_now += 20 * second;
  auto third = create_task(processor, nullptr, "third", [] {});
  first.get();
  second_one.get();
  third.get();
  const auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].message, "task_processor (workerless): no processor thread is created and running.");
  EXPECT_TRUE(processor->shutdown_and_wait(infinite));
  detail::reset_cpu_idle_share(get_system_times_sample());
}


// A worker waiting for a task it handed to its own processor does not use up the
// pool: a chain of such waits five deep completes on a one-worker processor.
// A thread that is not one of its workers changes nothing by the same scope.
TEST_F(TaskProcessor, WorkersInSynchronousWaitsDoNotCountAgainstTheMaximum) {
  auto processor = make(std::make_shared<single_worker_policy>());
  std::atomic<int> deepest{0};
  std::function<void(int)> level = [&](int depth) {
    deepest = depth;
    if (depth == 5) return;
    auto next = create_task(processor, nullptr, "level", [&level, depth] { level(depth + 1); });
    const synchronous_wait_scope waiting(processor);
    next.wait(10000000);
  };
  EXPECT_TRUE(create_task(processor, nullptr, "level", [&] { level(1); }).wait(20000000));
  EXPECT_EQ(deepest.load(), 5);

  EXPECT_TRUE(processor->shutdown_and_wait(infinite));

  auto other = make(std::make_shared<single_worker_policy>());
  auto entered = make_event();
  auto blocker = create_task(other, nullptr, "blocker", [&] {
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), INFINITE);
  });
  WaitForSingleObject(entered.get(), INFINITE);
  auto queued = create_task(other, nullptr, "queued", [] {});
  {
    const synchronous_wait_scope outside(other);
    EXPECT_EQ(worker_count(*other), 1u);
    EXPECT_FALSE(queued.wait(0));
  }
  SetEvent(release.get());
  blocker.get();
  queued.get();
  EXPECT_TRUE(other->shutdown_and_wait(infinite));
}

// The rows of the priority table that go through the shared processors, in a fresh
// process (no worker of theirs yet). With argv[1] "drop", first gives up the right to
// lower a nice value (CAP_SYS_NICE, and RLIMIT_NICE 0). Says "right <0|1>", the main
// thread's scheduling, then one line per row.
KVN_TEST_CHILD(processor_priority_rows) {
  if (!kvn::testing::begin_priority_rows(argc, argv)) return 2;
  auto module = detail::get_tasks_module();
  {
    // The global processor's first worker is started by the background task's submit.
    std::string submitter, global;
    create_task(module->get_background_task_proc(), nullptr, "submitter", [&] {
      submitter = kvn::testing::own_scheduling();
      create_task(module->get_global_task_proc(), nullptr, "global", [&] { global = kvn::testing::own_priority_state(); })
          .wait(std::numeric_limits<std::int64_t>::max());
    }).wait(std::numeric_limits<std::int64_t>::max());
    kvn::testing::child_say("global task from a background task: " + submitter + " | " + global);
  }
  {
    pid_t worker = 0;
    std::string during;
    create_task(module->get_low_priority_task_proc(), nullptr, "low", [&] {
      worker = static_cast<pid_t>(::gettid());
      during = kvn::testing::own_priority_state();
    }).wait(std::numeric_limits<std::int64_t>::max());
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(worker));
    const int after = GetThreadPriority(thread);
    CloseHandle(thread);
    kvn::testing::child_say("low priority worker after a task: " + during + " | " +
                            kvn::testing::scheduling_of(worker) + " priority " + std::to_string(after));
  }
  kvn::testing::child_say("done");
  return 0;
}

// A worker that a task in background mode starts for the global processor runs its
// tasks at normal scheduling, and a low-priority worker is back at normal after its
// task; without the right to lower a nice value again, low priorities use the batch
// policy, which the worker leaves again.
TEST(SharedProcessorPriorities, AWorkerStartsAndEndsItsTasksAtNormalScheduling) {
  for (const char* account : {"as is", "drop"}) {
    SCOPED_TRACE(account);
    kvn::testing::priority_rows_child child("processor_priority_rows", account);
    EXPECT_EQ(child.line(), "global task from a background task: " + child.lowered_by(19, IOPRIO_CLASS_IDLE) + " | " +
                                child.normal());
    EXPECT_EQ(child.line(), "low priority worker after a task: " +
                                child.lowered_by(5, kvn::testing::io_class_in(child.normal_state()),
                                                 THREAD_PRIORITY_BELOW_NORMAL) +
                                " | " + child.normal());
    child.expect_done();
  }
}

}  // namespace
}  // namespace kvn::tasklib
