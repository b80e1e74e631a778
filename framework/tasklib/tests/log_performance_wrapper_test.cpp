/*
 * Tests the reporting of task runs to the installed performance logger, and the per-thread
 * statistics table from which counter deltas are taken. A recording logger is put into the
 * process-wide storage module, tasks run on the test's own thread through the fake processor, and
 * the recorded runs are then inspected. The table tests use a thread id that is not in use, so
 * their reference counts start from zero. Tests that install a logger remove it afterwards, since
 * it would otherwise hear of runs in later tests.
 */
#include "framework/tasklib/log_performance_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tasklib/performance_logger_storage_module.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_queue.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "framework/tasklib/thread_stats.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace kvn::tasklib {
namespace {

// The parts of one log_task_run call that the tests compare. The name is copied into a string, so
// it does not depend on the caller's pointer after the call; deltas stay zero when none were
// passed, and has_deltas tells that apart from real zeros.
struct reported_run {
  std::int32_t kind;
  std::string name;
  double elapsed;
  bool has_deltas;
  std::array<std::int64_t, 4> deltas{};
};

class recording_logger final : public performance_logger_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void task_finished(const char*) override {}
  void reserved() override {}
  void stop() override {}
  void log_task_run(std::int32_t kind, const char* name, std::uint64_t, double, double elapsed, double,
                    const std::int64_t* deltas) override {
    // Keeps the list intact should runs be reported from several threads.
    std::lock_guard<std::mutex> lock(mutex);
    reported_run run{kind, name, elapsed, deltas != nullptr};
    // The pointer is either null or leads to four values, one for each counter.
    if (deltas != nullptr) std::copy(deltas, deltas + 4, run.deltas.begin());
    runs.push_back(run);
  }
  std::mutex mutex;
  std::vector<reported_run> runs;
};

// Installs a recording logger for the test's duration.
class PerformanceLoggerTest : public ::testing::Test {
 protected:
  // The logger member is initialized before this body runs, although it is declared further down.
  PerformanceLoggerTest() { acquire_performance_logger_storage_module()->set_performance_logger(logger); }
  ~PerformanceLoggerTest() override { acquire_performance_logger_storage_module()->set_performance_logger(nullptr); }

  std::shared_ptr<recording_logger> logger = std::make_shared<recording_logger>();
  std::shared_ptr<testing::fake_task_processor> processor = std::make_shared<testing::fake_task_processor>();
};

TEST_F(PerformanceLoggerTest, EachRunIsReportedExceptTheQueueRunner) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  auto measured = create_task(processor, nullptr, "measured", [] {});
  // The runner's name is the only thing that sets this task apart from the measured one.
  auto runner = create_task(processor, nullptr, task_queue_runner_name, [] {});
  processor->run_next();
  processor->run_next();
  measured.get();
  runner.get();
  ASSERT_EQ(logger->runs.size(), 1u);
  EXPECT_EQ(logger->runs[0].kind, runnable_kind_task);
  EXPECT_EQ(logger->runs[0].name, "measured");
  EXPECT_GE(logger->runs[0].elapsed, 0.0);
  // The thread's record holds no counters here, so the logger gets a null pointer.
  EXPECT_FALSE(logger->runs[0].has_deltas);
}

// The scope looks for a logger when the run starts: a logger installed during a
// run hears of the runs that start after it, not of that one.
TEST(PerformanceLoggerInstalledLate, ReportsFromTheNextRunOn) {
  auto logger = std::make_shared<recording_logger>();
  auto processor = std::make_shared<testing::fake_task_processor>();
  auto installing = create_task(processor, nullptr, "installing", [&] {
    acquire_performance_logger_storage_module()->set_performance_logger(logger);
  });
  // Queued before the first task runs, so what decides is when a run starts, not when its task was
  // created.
  auto next = create_task(processor, nullptr, "next", [] {});
  processor->run_next();
  processor->run_next();
  installing.get();
  next.get();
  acquire_performance_logger_storage_module()->set_performance_logger(nullptr);
  ASSERT_EQ(logger->runs.size(), 1u);
  EXPECT_EQ(logger->runs[0].name, "next");
}

TEST(PerformanceFrequencies, CounterFrequencyIsKnown) {
  EXPECT_GT(kvn::perfstats::get_qpc_frequency(), 0.0);
  const double cpu = kvn::perfstats::get_cpu_frequency();
  // NaN stands for an unknown processor frequency and is accepted; a known one must be positive.
  EXPECT_TRUE(std::isnan(cpu) || cpu > 0.0);
}

using kvn::perfstats::ThreadStats;
using kvn::perfstats::thread_times_record;

bool is_empty(const thread_times_record& record) {
  return !record.has_cycle_time && !record.has_times && !record.has_counters;
}

// A thread id no thread of this test program has.
constexpr DWORD unused_thread_id = 0x7FFFFFF0;

TEST(ThreadStatsTable, CountsReferencesPerThreadAndForgetsAtZero) {
  ASSERT_TRUE(ThreadStats::exists());
  // No entry: an empty record and nothing changes.
  EXPECT_TRUE(is_empty(ThreadStats::release(unused_thread_id)));
  EXPECT_EQ(ThreadStats::reference_count(unused_thread_id), 0);
  // Counters can be set only for a thread that has an entry; without one the call returns false
  // and creates nothing.
  EXPECT_FALSE(ThreadStats::set_counters(unused_thread_id, {1, 2, 3, 4}));

  // The first reference creates the entry with an empty record, and the second raises the count to
  // 2.
  EXPECT_TRUE(is_empty(ThreadStats::add_ref(unused_thread_id)));
  ThreadStats::add_ref(unused_thread_id);
  EXPECT_TRUE(ThreadStats::set_counters(unused_thread_id, {1, 2, 3, 4}));
  // Release returns a copy of the record. The count drops from 2 to 1, so the entry and its
  // counters remain.
  const thread_times_record copy = ThreadStats::release(unused_thread_id);
  EXPECT_TRUE(copy.has_counters);
  EXPECT_EQ(copy.counters[3], 4u);
  EXPECT_EQ(ThreadStats::reference_count(unused_thread_id), 1);
  ThreadStats::release(unused_thread_id);
  EXPECT_EQ(ThreadStats::reference_count(unused_thread_id), 0);
  // The last release removed the entry, so setting counters fails as it did at the start.
  EXPECT_FALSE(ThreadStats::set_counters(unused_thread_id, {1, 2, 3, 4}));
}

TEST(ThreadStatsTable, ReadThreadTimesFillsWhatTheSystemGivesAndKeepsTheRest) {
  thread_times_record carried;
  carried.counters = {5, 6, 7, 8};
  carried.has_counters = true;
  // The system supplies cycle time and times, while the counters are passed through from the
  // record given.
  const thread_times_record now = kvn::perfstats::read_current_thread_times(carried);
  EXPECT_TRUE(now.has_cycle_time);
  ASSERT_TRUE(now.has_times);
  EXPECT_TRUE(now.has_counters);
  EXPECT_EQ(now.counters, carried.counters);
  // The creation time counts from 1970: some time after 2020 and before 2100.
  EXPECT_GT(now.times[0], 16000000000000000ull);
  EXPECT_LT(now.times[0], 41000000000000000ull);
  // A failing call leaves its part as it was.
  const thread_times_record none = kvn::perfstats::read_thread_times(nullptr, carried);
  EXPECT_FALSE(none.has_cycle_time);
  EXPECT_FALSE(none.has_times);
  EXPECT_TRUE(none.has_counters);
}

// With counters in the thread's record at the start and at the end of a run,
// the logger gets their deltas; the run's reference is released.
TEST_F(PerformanceLoggerTest, CounterDeltasOfTheThreadRecordAreReported) {
  const DWORD self = GetCurrentThreadId();
  // Taken as a baseline, because this thread may already have references.
  const std::int64_t before = ThreadStats::reference_count(self);
  // The test's own reference creates the entry if needed and keeps the counters alive after the
  // run gives its reference back.
  ThreadStats::add_ref(self);
  ASSERT_TRUE(ThreadStats::set_counters(self, {1, 2, 3, 4}));
  auto measured = create_task(processor, nullptr, "counted", [&] {
    // One reference is the test's and the other is held by the run being measured.
    EXPECT_EQ(ThreadStats::reference_count(self), before + 2);
    ThreadStats::set_counters(self, {11, 22, 33, 44});
  });
  processor->run_next();
  measured.get();
  ASSERT_EQ(logger->runs.size(), 1u);
  EXPECT_TRUE(logger->runs[0].has_deltas);
  // End minus start for each counter: 11 - 1 = 10, 22 - 2 = 20, 33 - 3 = 30, 44 - 4 = 40.
  EXPECT_EQ(logger->runs[0].deltas, (std::array<std::int64_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(ThreadStats::reference_count(self), before + 1);
  // Gives back the test's own reference, so the thread is left with the count it started with.
  ThreadStats::release(self);
}

TEST(PerformanceLoggerInterface, StartsWithTheExportablePrefix) {
  EXPECT_TRUE((std::is_base_of_v<kvn::InterfaceBase, performance_logger_ifc>));
  recording_logger logger;
  // The calls below go through the base class, the way code that knows only the common prefix
  // would read the versions.
  const kvn::InterfaceBase& base = logger;
  EXPECT_EQ(base.GetInterfaceBaseVersion(), 2);
  EXPECT_EQ(base.GetInterfaceVersion(), 4);
  EXPECT_NO_THROW(kvn::CheckInterfaceVersion(base));
}

}  // namespace
}  // namespace kvn::tasklib
