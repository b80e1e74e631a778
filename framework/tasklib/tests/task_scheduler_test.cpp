#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation_registration.h"
#include "framework/tasklib/detail/thread_policies.h"
#include "framework/tasklib/task_processor.h"
#include "framework/tasklib/task_scheduler.h"
#include "framework/tasklib/task_scheduling_params.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace kvn::tasklib {
namespace {

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t second_ticks = 10000000;

// The test's unbiased clock, moved by hand.
std::atomic<std::int64_t> fake_now{1000 * second_ticks};
struct fake_clock {
  static std::int64_t ticks() noexcept { return fake_now.load(); }
};
std::int64_t fake_ticks() { return fake_now.load(); }

std::shared_ptr<task_scheduling_params_base_ifc> at(std::int64_t time_point) {
  return std::make_shared<basic_single_run_sch_params<fake_clock>>(time_point);
}

class named_task final : public basic_task {
 public:
  explicit named_task(const std::string& name) : basic_task(name, this_module_base()) {}
  void body() override {}
};

// Records the names of the tasks handed to it, in order.
class recording_processor final : public testing::test_task_processor_base {
 public:
  void submit(const std::shared_ptr<task_ifc>& task, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(task->get_name());
    changed_.notify_all();
  }

  // Waits until `name` was submitted; the names submitted so far.
  std::vector<std::string> wait_for(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    return names_;
  }
  bool submitted(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

class TaskScheduler : public ::testing::Test {
 protected:
  void TearDown() override { scheduler->shutdown(); }

  // Schedules an exempt task due now and waits until a pass has submitted it:
  // every entry has then been looked at with the clock as it is now.
  void complete_a_pass() {
    const std::string name = "pass " + std::to_string(++passes);
    scheduler->schedule(std::make_shared<named_task>(name), processor, at(fake_now.load()), 1);
    processor->wait_for(name);
  }

  std::shared_ptr<task_scheduler_ifc> scheduler = detail::make_task_scheduler(&fake_ticks);
  std::shared_ptr<recording_processor> processor = std::make_shared<recording_processor>();
  int passes = 0;
};

TEST_F(TaskScheduler, PastTasksRunAtOnceAndInfiniteOnesNever) {
  scheduler->schedule(std::make_shared<named_task>("never"), processor, at(never), 0);
  scheduler->schedule(std::make_shared<named_task>("past"), processor, at(fake_now.load() - second_ticks), 0);
  processor->wait_for("past");
  fake_now += 1000000 * second_ticks;
  complete_a_pass();
  EXPECT_FALSE(processor->submitted("never"));
}

TEST_F(TaskScheduler, TasksDueTogetherAreSubmittedInSchedulingOrder) {
  const std::int64_t due = fake_now.load() - second_ticks;
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    expected.push_back("t" + std::to_string(i));
    scheduler->schedule(std::make_shared<named_task>(expected.back()), processor, at(due), 0);
  }
  EXPECT_EQ(processor->wait_for("t5"), expected);
}

TEST_F(TaskScheduler, CancellingRemovesTheEntryWithoutRunningItAndUnscheduleLeavesTheTask) {
  auto cancelled = std::make_shared<named_task>("cancelled");
  auto withdrawn = std::make_shared<named_task>("withdrawn");
  scheduler->schedule(cancelled, processor, at(fake_now.load() + 10 * second_ticks), 0);
  scheduler->schedule(withdrawn, processor, at(fake_now.load() + 10 * second_ticks), 0);
  cancelled->cancel();
  EXPECT_TRUE(cancelled->wait(0));
  scheduler->unschedule(withdrawn);
  EXPECT_FALSE(withdrawn->is_canceled());
  fake_now += 20 * second_ticks;
  complete_a_pass();
  EXPECT_FALSE(processor->submitted("cancelled"));
  EXPECT_FALSE(processor->submitted("withdrawn"));

  scheduler->close();
  auto late = std::make_shared<named_task>("late");
  scheduler->schedule(late, processor, at(fake_now.load()), 0);
  EXPECT_TRUE(late->is_canceled());
}

TEST_F(TaskScheduler, AfterASpreadStartTasksDueWithinTheWindowRunBetweenItsEdges) {
  const std::int64_t start = fake_now.load();
  scheduler->start_spread();  // defaults: from 60 s to 120 s
  scheduler->schedule(std::make_shared<named_task>("spread"), processor, at(start + 10 * second_ticks), 0);
  scheduler->schedule(std::make_shared<named_task>("exempt"), processor, at(start + 10 * second_ticks), 1);
  fake_now = start + 10 * second_ticks;
  complete_a_pass();
  EXPECT_TRUE(processor->submitted("exempt"));
  std::int64_t ran_at = -1;
  for (std::int64_t s = 10; s <= 120 && ran_at < 0; ++s) {
    fake_now = start + s * second_ticks;
    complete_a_pass();
    if (processor->submitted("spread")) ran_at = s;
  }
  EXPECT_GE(ran_at, 60);
  EXPECT_LE(ran_at, 120);
}

// Due again at once after every run.
class every_time_params final : public task_scheduling_params_base_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  bool needs_recheck() override { return false; }
  std::int64_t due_in() override { return 0; }
  bool advance(bool) override { return true; }
  bool wake_scheduler_after_run() override { return true; }
};

TEST(TaskSchedulerRepetition, EndsWhenTheProcedureSaysSoAndCompletesTheClientTask) {
  auto scheduler = detail::make_task_scheduler();
  auto processor = detail::make_task_processor(std::make_shared<detail::std_priority_thread_policy>(), "repeat");
  auto client = std::make_shared<named_task>("client");
  auto state = std::make_shared<repetition_state>();
  std::atomic<int> runs{0};
  auto procedure = std::make_shared<repetition_procedure>([&] { return ++runs < 3; });
  scheduler->schedule_repetitive(client, state, procedure, processor, std::make_shared<every_time_params>(), 0);
  EXPECT_TRUE(client->wait(never));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(state->repeating.load(), 0);
  EXPECT_FALSE(*state->exception);
  EXPECT_EQ(client->get_statistics().runs, 3u);
  scheduler->shutdown();
  EXPECT_TRUE(processor->shutdown_and_wait(never));
}

TEST(TaskSchedulerRepetition, CancellingTheClientTaskEndsTheRepetition) {
  auto scheduler = detail::make_task_scheduler();
  auto processor = detail::make_task_processor(std::make_shared<detail::std_priority_thread_policy>(), "repeat");
  auto client = std::make_shared<named_task>("client");
  auto state = std::make_shared<repetition_state>();
  std::atomic<int> runs{0};
  auto procedure = std::make_shared<repetition_procedure>([&] { return ++runs < 1000000; });
  scheduler->schedule_repetitive(client, state, procedure, processor,
                                 std::make_shared<every_time_params>(), 0);
  while (runs.load() < 2) SwitchToThread();
  client->cancel();
  EXPECT_TRUE(client->wait(never));
  scheduler->shutdown();
  EXPECT_TRUE(processor->shutdown_and_wait(never));
  EXPECT_LT(runs.load(), 1000000);
}

// A processor whose submit fails with the exception made by `make`.
class failing_processor final : public testing::test_task_processor_base {
 public:
  explicit failing_processor(std::function<void()> fail) : fail_(std::move(fail)) {}
  void submit(const std::shared_ptr<task_ifc>&, bool) override { fail_(); }

 private:
  std::function<void()> fail_;
};

TEST_F(TaskScheduler, AnEntryWhoseSubmitFailsEndsCancelled) {
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"canceled", [] { throw canceled_exception(); }},
      {"error", [] { throw std::runtime_error("no submit"); }},
  };
  for (const auto& [name, fail] : failures) {
    SCOPED_TRACE(name);
    auto failing = std::make_shared<failing_processor>(fail);
    auto task = std::make_shared<named_task>(name);
    scheduler->schedule(task, failing, at(fake_now.load()), 1);
    EXPECT_TRUE(task->wait(10000000));
    EXPECT_TRUE(task->is_canceled());
  }
}

// Never due: the entry stays until it is cancelled.
class never_params final : public task_scheduling_params_base_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  bool needs_recheck() override { return false; }
  std::int64_t due_in() override { return never; }
  bool advance(bool) override { return true; }
  bool wake_scheduler_after_run() override { return false; }
};

// The client task's cancellation runs its callbacks under the client's
// cancellation lock, one of them the entry's; a shutdown cancels the same entry
// from another thread. In "held" the client's first callback keeps that lock
// for a while, so that the shutdown reaches the entry meanwhile; "stress" races
// the two freely. Prints "done" when every round ended.
KVN_TEST_CHILD(client_cancel_racing_shutdown) {
  const bool held = argc > 1 && std::string(argv[1]) == "held";
  const int rounds = held ? 1 : 300;
  for (int round = 0; round < rounds; ++round) {
    auto scheduler = detail::make_task_scheduler();
    auto processor = std::make_shared<testing::fake_task_processor>();
    auto client = std::make_shared<named_task>("client");
    std::atomic<bool> inside{false};
    std::shared_ptr<keep_registered> first;
    if (held) {
      first = register_cancellation_callback(static_cast<cancellation_ifc*>(client.get()), [&] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    }
    scheduler->schedule_repetitive(client, std::make_shared<repetition_state>(),
                                   std::make_shared<repetition_procedure>([] { return true; }), processor,
                                   std::make_shared<never_params>(), 0);
    // The two meet at a barrier, so that the cancellation and the shutdown start together.
    std::barrier start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      client->cancel();
    });
    start.arrive_and_wait();
    if (held)
      while (!inside.load()) SwitchToThread();
    scheduler->shutdown();
    canceller.join();
    if (!client->wait(10000000)) {
      kvn::testing::child_say("client never ended");
      return 1;
    }
  }
  kvn::testing::child_say("done");
  return 0;
}

TEST(TaskSchedulerRepetition, ClientCancelRacingShutdownEnds) {
  for (const char* mode : {"held", "stress"}) {
    SCOPED_TRACE(mode);
    // A deadlock shows as no answer within the bound; the child is then killed.
    auto child = kvn::testing::child_process::start("client_cancel_racing_shutdown", {mode});
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "done");
  }
}

// Counts the runs in progress at once.
TEST(TaskSchedulerRepetition, ARunIsSkippedWhileThePreviousOneIsStillGoing) {
  auto scheduler = detail::make_task_scheduler();
  auto processor = detail::make_task_processor(std::make_shared<detail::std_priority_thread_policy>(), "repeat");
  auto client = std::make_shared<named_task>("client");
  std::atomic<int> runs{0}, in_progress{0}, most{0};
  auto procedure = std::make_shared<repetition_procedure>([&] {
    const int now = ++in_progress;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_progress;
    return ++runs < 10;
  });
  scheduler->schedule_repetitive(client, std::make_shared<repetition_state>(), procedure, processor,
                                 std::make_shared<every_time_params>(), 0);
  EXPECT_TRUE(client->wait(never));
  EXPECT_EQ(runs.load(), 10);
  EXPECT_EQ(most.load(), 1);
  scheduler->shutdown();
  EXPECT_TRUE(processor->shutdown_and_wait(never));
}

// Never due until `due`; a look while `fail` is set fails the whole pass.
class switchable_params final : public task_scheduling_params_base_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  bool needs_recheck() override { return false; }
  std::int64_t due_in() override {
    ++looks;
    if (fail.load()) {
      ++failures;
      throw std::runtime_error("the look fails");
    }
    return due.load() ? 0 : never;
  }
  bool advance(bool) override { return false; }
  bool wake_scheduler_after_run() override { return false; }
  std::atomic<int> looks{0};
  std::atomic<int> failures{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> due{false};
};

// The scheduler thread's sleeps, as its test hook reports them.
struct scheduler_sleep {
  bool before;
  std::int64_t microseconds;
  bool failed_pass;
};
// The sleeps of one scheduler, recorded while the hook is installed. It lives as
// long as the process, so that a thread that took the hook before it was removed
// still finds it.
class sleep_journal {
 public:
  static sleep_journal& instance() {
    static sleep_journal* journal = new sleep_journal();
    return *journal;
  }
  // Records the sleeps of `scheduler` from now until the guard is gone.
  class recording {
   public:
    explicit recording(const task_scheduler* scheduler) {
      sleep_journal& journal = instance();
      {
        std::lock_guard<std::mutex> lock(journal.mutex_);
        journal.sleeps_.clear();
        journal.scheduler_ = scheduler;
      }
      task_scheduler::set_sleep_hook(&hook);
    }
    ~recording() {
      task_scheduler::set_sleep_hook(nullptr);
      sleep_journal& journal = instance();
      std::lock_guard<std::mutex> lock(journal.mutex_);
      journal.scheduler_ = nullptr;
    }
    recording(const recording&) = delete;
    recording& operator=(const recording&) = delete;
  };

  // Waits until a sleep that satisfies `fits` has begun after the `from`th
  // report; the index of its report.
  template <typename F>
  std::size_t wait_for_sleep(std::size_t from, F fits) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t found = 0;
    changed_.wait(lock, [&] {
      for (std::size_t i = from; i < sleeps_.size(); ++i)
        if (sleeps_[i].before && fits(i, sleeps_)) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<scheduler_sleep> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  static void hook(const task_scheduler* scheduler, bool before, std::int64_t microseconds, bool failed_pass) {
    sleep_journal& journal = instance();
    std::lock_guard<std::mutex> lock(journal.mutex_);
    if (scheduler == nullptr || scheduler != journal.scheduler_) return;  // another scheduler of the process
    journal.sleeps_.push_back({before, microseconds, failed_pass});
    journal.changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<scheduler_sleep> sleeps_;
  const task_scheduler* scheduler_ = nullptr;
};

TEST_F(TaskScheduler, AFailedPassPausesTheSchedulerUntilItIsWoken) {
  const auto* own = dynamic_cast<const task_scheduler*>(scheduler.get());
  ASSERT_NE(own, nullptr);
  const sleep_journal::recording recording(own);
  sleep_journal& journal = sleep_journal::instance();
  auto when = std::make_shared<switchable_params>();
  scheduler->schedule(std::make_shared<named_task>("after the pause"), processor, when, 1);
  // The scheduling's own wake has passed once a sleep has ended (every sleep before
  // it ends only by that wake) and the thread has gone to sleep again, until woken:
  // the pass in between has looked at the entry, and no wake is pending.
  const std::size_t idle = journal.wait_for_sleep(0, [](std::size_t i, const std::vector<scheduler_sleep>& all) {
    return all[i].microseconds == never && i > 0 && !all[i - 1].before;
  });
  EXPECT_GT(when->looks.load(), 0);
  when->fail = true;
  const int before = when->looks.load();
  scheduler->wake_thread();
  // The failed pass is followed by the pause, not by another pass.
  const std::size_t pause =
      journal.wait_for_sleep(idle + 1, [](std::size_t i, const std::vector<scheduler_sleep>& all) {
        return all[i].failed_pass;
      });
  when->fail = false;
  when->due = true;
  EXPECT_EQ(journal.sleeps()[pause].microseconds, 10 * 1000 * 1000);
  EXPECT_EQ(when->failures.load(), 1);
  EXPECT_EQ(when->looks.load(), before + 1);
  EXPECT_FALSE(processor->submitted("after the pause"));
  // A wake ends the pause: the next pass finds the entry due.
  scheduler->wake_thread();
  processor->wait_for("after the pause");
  const auto sleeps = journal.sleeps();
  ASSERT_GT(sleeps.size(), pause + 1);
  EXPECT_FALSE(sleeps[pause + 1].before);
  EXPECT_TRUE(sleeps[pause + 1].failed_pass);
  EXPECT_EQ(when->looks.load(), before + 2);
}

}  // namespace
}  // namespace kvn::tasklib
