/*
 * Checks which log records a task leaves when it fails, is cancelled or throws twice. The fixture
 * sends console output to a captured stream, and records() cuts the captured lines down to level,
 * site and text for exact comparison. Tasks live in inner blocks, because one of the records is
 * written when the task is destroyed and must be there before the records are read.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/tests/fake_task_processor.h"

namespace kvn::tasklib {
namespace {

using testing::fake_task_processor;

// Captures the records of the task library's run protocol (source "4FBAB165").
class RunnableLogTest : public ::testing::Test {
 protected:
  RunnableLogTest() { kvn::log::SetConsoleOutput(stream_.get(), 0); }
  // The destructor body runs before the members are destroyed, so the logger lets go of stream_
  // while it still exists.
  ~RunnableLogTest() override { kvn::log::SetConsoleOutput(nullptr, 0); }

  // The first line of each record of the run protocol: its level name, then
  // the site and the text.
  std::vector<std::string> records() const {
    std::vector<std::string> found;
    for (const auto& line : stream_.lines()) {
      const std::size_t site = line.find("[4FBAB1:");
      // Lines without this site prefix, such as the exception details under a record, are left
      // out.
      if (site == std::string::npos) continue;
      const std::size_t level_start = line.find("] [") + 3;
      std::string level = line.substr(level_start, line.find(']', level_start) - level_start);
      // Level names are padded with blanks: "info   " becomes "info". A level of blanks alone
      // would become empty, since npos + 1 is 0.
      level.erase(level.find_last_not_of(' ') + 1);
      found.push_back(level + " " + line.substr(site));
    }
    return found;
  }

  std::shared_ptr<fake_task_processor> processor = std::make_shared<fake_task_processor>();

 private:
  kvn::log::testing::captured_stream stream_;
};

TEST_F(RunnableLogTest, FailedTaskLogsOnceAndTheCallersCheckSilencesTheSecondLine) {
  {
    auto t = create_task(processor, nullptr, "checked", [] { throw kvn::exceptions::error(5, "denied"); });
    processor->run_next();
    // get() rethrows the body's exception and counts as the caller's check, so destruction adds no
    // error record.
    EXPECT_THROW(t.get(), kvn::exceptions::error);
  }
  EXPECT_EQ(records(), (std::vector<std::string>{"info [4FBAB1: 386] task checked: failed."}));
}

TEST_F(RunnableLogTest, FailureNobodyAskedAboutIsLoggedAtDestruction) {
  {
    auto t = create_task(processor, nullptr, "unchecked", [] { throw std::runtime_error("lost"); });
    processor->run_next();
  }
  // Nobody called get() here, so the same failure appears twice: as info when the task ran and as
  // error when its last owner went.
  EXPECT_EQ(records(), (std::vector<std::string>{"info [4FBAB1: 386] task unchecked: failed.",
                                                 "error [4FBAB1: 412] task unchecked: failed without a caller check."}));
}

TEST_F(RunnableLogTest, CancelledTaskLogsNothing) {
  {
    auto t = create_task(processor, nullptr, "cancelled", [] {});
    t.cancel();
    EXPECT_THROW(t.get(), canceled_exception);
  }
  {
    auto unasked = create_task(processor, nullptr, "cancelled unasked", [] {});
    // Cancelled and never asked for its result, yet destruction writes no error record, unlike an
    // unchecked failure.
    unasked.cancel();
  }
  EXPECT_TRUE(records().empty());
}

// A task whose body and after-body hook both throw; it has no name of its own.
class double_failure final : public detail::task_with_value<void> {
 public:
  // The empty name makes the log fall back to the type name, which the test below looks for.
  double_failure() : task_with_value<void>("", this_module_base()) {}
  void body() override { throw std::runtime_error("first"); }
  void after_body() override { throw std::runtime_error("second"); }
};

TEST_F(RunnableLogTest, EveryCapturedExceptionIsLoggedUnderTheTypeName) {
  {
    auto made = std::make_shared<double_failure>();
    processor->execute(made, true);
    // Asking for the result keeps the unchecked-failure record out, so the two lines left are one
    // for each throw.
    EXPECT_THROW(task<void>(made).get(), std::runtime_error);
  }
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // rfind from position 0 can match just at the start of the line. The text between this prefix
    // and the class name is left open.
    EXPECT_EQ(line.rfind("info [4FBAB1: 386] task class ", 0), 0u) << line;
    EXPECT_NE(line.find("double_failure: failed."), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kvn::tasklib
