/*
 * Checks the tasks module's ended-state factory and the storage that holds the current performance
 * logger. The logger tests use a stub whose only behaviour is to report the interface version it
 * was built with, so that a test can choose whether the storage accepts it.
 */
#include <gtest/gtest.h>

#include "framework/tasklib/detail/tasks_module_impl.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/performance_logger_storage_module.h"
#include "framework/tasklib/tasks_core_module.h"

namespace kvn::tasklib {
namespace {

TEST(TasksModule, CreatesFreshEndedStates) {
  auto module = detail::get_tasks_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetInterfaceVersion(), 6);
  auto a = module->create_ended_state();
  auto b = module->create_ended_state();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->is_ended());
  a->set_ended();
  // A zero timeout only polls, so true here means that set_ended had already taken effect. The
  // check on b then shows that the two states share no flag.
  EXPECT_TRUE(a->wait(0));
  EXPECT_FALSE(b->is_ended());
}

class fake_logger : public performance_logger_ifc {
 public:
  explicit fake_logger(int version) : version_(version) {}
  int GetInterfaceVersion() const noexcept override { return version_; }
  void task_finished(const char*) override {}
  void reserved() override {}
  void stop() override {}
  void log_task_run(std::int32_t, const char*, std::uint64_t, double, double, double, const std::int64_t*) override {}

 private:
  int version_;
};

TEST(PerformanceLoggerStorage, RefusesAWrongVersionAndKeepsTheCurrentLogger) {
  auto storage = performance_logger::get_performance_logger_storage_module();
  EXPECT_EQ(storage->GetInterfaceVersion(), 3);
  auto good = std::make_shared<fake_logger>(4);
  storage->set_performance_logger(good);
  // The storage accepts version 4 and refuses 3 by throwing. The refusal must come before the
  // stored pointer is replaced, which is why good is still expected afterwards.
  EXPECT_THROW(storage->set_performance_logger(std::make_shared<fake_logger>(3)), kvn::WrongIfcVersion);
  EXPECT_EQ(storage->get_performance_logger(), good);
  // Null passes without a version check and clears the logger.
  storage->set_performance_logger(nullptr);
  EXPECT_EQ(storage->get_performance_logger(), nullptr);
}

}  // namespace
}  // namespace kvn::tasklib
