// The completion of one event send: the processor time it adds, and the outcome it
// gives when cancellation reaches it, with the task library's real tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/rpc/event_send_completion.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/log/log.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::event_routing::rpc {
namespace {

using impl::QueuedEvent;
using impl::SendCompletionActions;
using namespace std::chrono_literals;
constexpr std::int64_t ten_seconds_us = 10'000'000;
constexpr std::uint32_t e_fail = 0x80004005;

TEST(EventSendCompletion, ProcessorTimeIsKernelPlusUserInWholeSeconds) {
  struct Case {
    std::uint64_t kernel;
    std::uint64_t user;
    std::int64_t seconds;
  } cases[] = {
      {0, 0, 0},
      {9'999'999, 0, 0},
      {10'000'000, 0, 1},
      {0, 10'000'000, 1},
      {5'000'000, 5'000'000, 1},        // the fractions add up to a second
      {15'000'000, 14'999'999, 2},      // 2.9999999 s: the fraction is dropped
      {25'000'000, 7'000'000, 3},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 3'689'348'814'741},  // no overflow of the sum
  };
  for (const Case& c : cases)
    EXPECT_EQ(impl::WholeProcessorSeconds(kvn::tasklib::run_statistics{1, c.kernel, c.user, 0}), c.seconds)
        << c.kernel << " + " << c.user;
}

class SendCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = kvn::log::GetLogger();
    ASSERT_NE(logger, nullptr);
    Fresh();
  }
  void TearDown() override { kvn::tasklib::cancel_and_wait(*container, ten_seconds_us); }

  // A new event to complete, with a path of its own.
  void Fresh() {
    skip = testing::KeepLogRecords(*logger);
    path = kvn::to_narrow(testing::UniqueName(L"completion.event"));
    reports = 0;
    reportedCpuSeconds = -1;
    event = std::make_shared<QueuedEvent>();
    event->target.connectionString = L"ncalrpc:[nobody]";
    event->path = path;
    event->done = std::make_shared<std::promise<DWORD>>();
    outcome = event->done->get_future();
    actions.report = [this](const QueuedEvent& sent) {
      reportedCpuSeconds = sent.cpuSeconds;
      ++reports;
    };
  }

  // Log lines since the test began that name the event's path.
  int LinesNamingThePath() {
    int count = 0;
    const auto rows = logger->GetRecentRecords();
    for (std::size_t i = skip; i < rows.size(); ++i)
      for (const std::wstring& column : rows[i])
        if (column.find(kvn::to_wide(path)) != std::wstring::npos) {
          ++count;
          break;
        }
    return count;
  }

  std::shared_ptr<kvn::log::ILogger> logger;
  std::size_t skip = 0;
  std::string path;
  std::shared_ptr<QueuedEvent> event;
  std::future<DWORD> outcome;
  SendCompletionActions actions;
  std::atomic<int> reports{0};
  std::atomic<std::int64_t> reportedCpuSeconds{-1};
  std::shared_ptr<kvn::tasklib::task_container> container = kvn::tasklib::task_container::create();
};

// A send task that ended with the peer's answer E_FAIL and 3.2 s of processor time;
// the completion runs in a task that, with `cancel`, has its own cancellation
// requested before it gets there.
TEST_F(SendCompletion, ValueGivesWayToCancellationOfTheRunningCompletion) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancellation requested" : "not cancelled");
    Fresh();
    auto sent = kvn::tasklib::make_ended_task(kvn::tasklib::get_task_processor(), e_fail);
    sent.get_task()->set_statistics(kvn::tasklib::run_statistics{1, 25'000'000, 7'000'000, 0});
    auto runner = kvn::tasklib::create_task(kvn::tasklib::get_task_processor(), container->get_low_level(),
                                            "completion", [&, cancel] {
                                              if (cancel) kvn::tasklib::this_task_cancellation().cancel_innermost();
                                              impl::CompleteEventSend(sent.get_task(), event, actions);
                                            });
    ASSERT_TRUE(runner.wait(ten_seconds_us));
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), cancel ? impl::send_cancelled : e_fail);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(reportedCpuSeconds.load(), 3);
    // The warning "Sending event ... failed with error code ..." only for the value.
    EXPECT_EQ(LinesNamingThePath(), cancel ? 0 : 1);
  }
}

TEST_F(SendCompletion, CancelledBeforeItStartsStillGivesCancelledOnce) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto sent = kvn::tasklib::create_task(kvn::tasklib::get_task_processor(), container->get_low_level(), "send",
                                        [opened] {
                                          opened.wait_for(30s);
                                          return std::uint32_t{0};
                                        });
  auto completion = impl::AppendSendCompletion(sent, container->get_low_level(), path + " result_handler", event,
                                               actions);
  completion->cancel();  // the send task is still running
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), impl::send_cancelled);  // not a broken promise
  EXPECT_EQ(reports.load(), 1);
  gate.set_value();
  ASSERT_TRUE(sent.wait(ten_seconds_us));
  ASSERT_TRUE(completion->wait(ten_seconds_us));
  EXPECT_EQ(reports.load(), 1);  // the send task's end runs it no second time
  EXPECT_EQ(LinesNamingThePath(), 0);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
