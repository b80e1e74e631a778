#include "framework/tasklib/log_performance_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tasklib/performance_logger_storage_module.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_queue.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/tests/fake_task_processor.h"

namespace kvn::tasklib {
namespace {

struct reported_run {
  std::int32_t kind;
  std::string name;
  double elapsed;
  bool has_deltas;
};

class recording_logger final : public performance_logger_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void task_finished(const char*) override {}
  void reserved() override {}
  void stop() override {}
  void log_task_run(std::int32_t kind, const char* name, std::uint64_t, double, double elapsed, double,
                    const std::int64_t* deltas) override {
    std::lock_guard<std::mutex> lock(mutex);
    runs.push_back({kind, name, elapsed, deltas != nullptr});
  }
  std::mutex mutex;
  std::vector<reported_run> runs;
};

// Installs a recording logger for the test's duration.
class PerformanceLoggerTest : public ::testing::Test {
 protected:
  PerformanceLoggerTest() { acquire_performance_logger_storage_module()->set_performance_logger(logger); }
  ~PerformanceLoggerTest() override { acquire_performance_logger_storage_module()->set_performance_logger(nullptr); }

  std::shared_ptr<recording_logger> logger = std::make_shared<recording_logger>();
  std::shared_ptr<testing::fake_task_processor> processor = std::make_shared<testing::fake_task_processor>();
};

TEST_F(PerformanceLoggerTest, EachRunIsReportedExceptTheQueueRunner) {
  auto measured = create_task(processor, nullptr, "measured", [] {});
  auto runner = create_task(processor, nullptr, task_queue_runner_name, [] {});
  processor->run_next();
  processor->run_next();
  measured.get();
  runner.get();
  ASSERT_EQ(logger->runs.size(), 1u);
  EXPECT_EQ(logger->runs[0].kind, runnable_kind_task);
  EXPECT_EQ(logger->runs[0].name, "measured");
  EXPECT_GE(logger->runs[0].elapsed, 0.0);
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
  EXPECT_TRUE(std::isnan(cpu) || cpu > 0.0);
}

}  // namespace
}  // namespace kvn::tasklib
