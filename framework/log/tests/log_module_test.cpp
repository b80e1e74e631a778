/*
 * Tests the process-wide log module through three stages: normal use, its destruction at exit, and
 * calls made once it is gone. The in-process tests point the default logger, or one put in its
 * place, at a captured stream and compare the lines after cutting off the fixed-width prefix. They
 * share that default logger, so a test that redirects or replaces it puts it back before it ends.
 * Destruction can't be tried in the test process itself, so those cases run as child programs
 * whose standard output the parent test reads line by line and whose exit code must be 0.
 */
#include "framework/log/log_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "framework/core/at_exit_actions.h"
#include "framework/core/fatal.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/log/detail/log_line_format.h"
#include "framework/log/log.h"
#include "framework/log/logging_base.h"
#include "framework/log/private_logger.h"
#include "framework/log/tests/sink_capture.h"
#include "testing/child_process.h"

namespace kvn::log {
namespace {

using testing::captured_stream;

constexpr Location where = make_location("log_test", "0A1B2C3D", 7);

// Repeated calls of GetLogger give one shared object, while each CreateLogger call gives a new one
// that doesn't replace the default.
TEST(log_module, DefaultLogger) {
  auto first = GetLogger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetFileLevel(), 2);
  EXPECT_EQ(first->GetLogFilePath(), L"");
  EXPECT_EQ(GetLogger(), first);
  auto module = detail::AcquireLogModule();
  auto made = module->CreateLogger();
  EXPECT_NE(made, first);
  EXPECT_NE(module->CreateLogger(), made);
  EXPECT_NE(std::dynamic_pointer_cast<PrivateLogger>(module->CreatePrivateLogger()), nullptr);
}

TEST(log_module, WritersGoToTheDefaultLogger) {
  captured_stream stream;
  SetConsoleOutput(stream.get(), 0);
  // The refused level must leave the previous setting in place: the lines written below still have
  // to reach the stream.
  EXPECT_THROW(SetConsoleOutput(stream.get(), 10), kvn::exceptions::error);
  WriteFormatted(level::info, where, "value {} and {}", 5, std::wstring(L"wide"));
  {
    // The recorder lives only in this block, so the single request it must hold comes from the
    // failed format alone. The same failure also writes a line, which is why message(1) below
    // carries the same text.
    kvn::testing::dump_recorder dumps;
    WriteFormatted(level::info, where, "bad {:d}", "text");  // a format error is logged, not thrown
    const auto requests = dumps.dumps();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message.rfind("Failed to format message 'bad {:d}' due to: ", 0), 0u);
  }
  Write(level::warning, where, L"wide text");
  ReportException(where, kvn::exceptions::error(-1, "err"));
  ReportException(where, kvn::exceptions::fatal("fat"));
  ErrorLine(where) << "line " << 1;
  LogFormatted<5>(where, L"formatted {}", L"arg");
  // Detaches the default logger from the local stream before the lines are read, so that later
  // tests don't write to a stream that has been destroyed.
  SetConsoleOutput(nullptr, 0);
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 7u);
  auto message = [&](int i) { return lines[i].substr(detail::line_prefix_width); };
  EXPECT_EQ(message(0), "value 5 and wide");
  EXPECT_EQ(message(1).rfind("Failed to format message 'bad {:d}' due to: ", 0), 0u) << message(1);
  EXPECT_EQ(message(2), "wide text");
  // The type of the reported exception picks the level: error for the first report, fatal for the
  // second.
  EXPECT_NE(lines[3].find("[error  ]"), std::string::npos);
  EXPECT_NE(lines[4].find("[fatal  ]"), std::string::npos);
  EXPECT_EQ(message(4), "Exception: fat");
  EXPECT_NE(lines[5].find("[error  ]"), std::string::npos);
  EXPECT_EQ(message(5), "line 1");
  EXPECT_EQ(message(6), "formatted arg");
  // The template argument is the level: 5 shows as warning.
  EXPECT_NE(lines[6].find("[warning]"), std::string::npos);
}

TEST(log_module, PrivateDefaultLoggerScramblesDefaultLines) {
  auto module = detail::AcquireLogModule();
  auto previous = module->GetLogger();
  auto scrambling = module->CreatePrivateLogger();
  captured_stream stream;
  scrambling->SetStreamOutput(stream.get(), 0);
  module->SetLogger(scrambling);
  WriteFormatted(level::info, where, "hidden {}", 1);
  // The default logger is shared by the whole process, so the previous one goes back before the
  // checks, where a failed ASSERT would leave the test early.
  module->SetLogger(previous);
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the message is scrambled into text starting with "~"; the prefix keeps its usual width,
  // so the cut still lands on the first message character.
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width, 1), "~");
}

TEST(log_module, LoggingBaseTakesTheGivenOrTheDefaultLogger) {
  struct component : logging_base {
    using logging_base::logging_base;
    using logging_base::location;
  };
  auto own = detail::AcquireLogModule()->CreateLogger();
  EXPECT_EQ(component("own", own).logger(), own);
  const component defaulted("a_very_long_tag", nullptr);
  EXPECT_EQ(defaulted.logger(), GetLogger());
  // Tags are cut to 11 characters, the width of the tag column: the 15 of "a_very_long_tag" become
  // "a_very_long", both in the component and in the locations it makes.
  EXPECT_STREQ(defaulted.tag(), "a_very_long");
  EXPECT_STREQ(defaulted.location("0A1B2C3D", 9).module, "a_very_long");
}

TEST(log_module, EmptyLogger) {
  auto empty = logging_base::shared_empty_logger();
  // A count of 0 on a pointer that can still be dereferenced means it owns nothing: holding a copy
  // doesn't keep the logger alive.
  EXPECT_EQ(empty.use_count(), 0);
  for (int level = 0; level <= 9; ++level) EXPECT_FALSE(empty->IsEnabled(level));
  // One above fatal, the highest named level at 8, so no named level reaches it.
  EXPECT_EQ(empty->GetFileLevel(), 9);
  EXPECT_EQ(empty->GetLogFilePath(), L"");
  EXPECT_TRUE(empty->GetRecentRecords().empty());
  EXPECT_EQ(empty->FormatException(std::runtime_error("x")), "");
  auto line = empty->CreateLine(8, where);
  EXPECT_FALSE(line.armed());
}

// Exits normally after sending the default logger's lines to standard output:
// the log module's destruction writes its closing lines there.
KVN_TEST_CHILD(log_module_closing_lines) {
  SetConsoleOutput(stdout, 2);
  WriteFormatted(level::info, where, "child running");
  return 0;
}

TEST(log_module, DestructionWritesClosingLines) {
  auto child = kvn::testing::child_process::start("log_module_closing_lines");
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0);
  // One line from the child's own call and two from the module's destruction.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "child running");
  EXPECT_NE(lines[1].find("[info   ] [log_module ] "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" [85DA1B:  31] LogModule is going to be destroyed."), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" [85DA1B:  32] " + std::string(117, '=')), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].size(), detail::line_prefix_width + 117);
}

// Runs the exit actions down to the log module, then reports what a component
// made afterwards logs to.
KVN_TEST_CHILD(log_module_gone) {
  SetConsoleOutput(stdout, 2);
  kvn::lifetime::impl::at_exit_actions::run(201001);
  kvn::testing::child_say(GetLogger() == nullptr ? "no default logger" : "default logger");
  const logging_base component("late", nullptr);
  kvn::testing::child_say(component.logger() == logging_base::shared_empty_logger() ? "empty logger" : "other");
  kvn::testing::child_say(component.logger()->IsEnabled(8) ? "enabled" : "disabled");
  // The parent expects exactly five lines, so any output from this call would show up as a sixth.
  WriteFormatted(level::fatal, where, "nobody hears this");
  return 0;
}

TEST(log_module, AfterTheModuleIsGoneLogCallsAreSilent) {
  auto child = kvn::testing::child_process::start("log_module_gone");
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(lines.size(), 5u);  // the two closing lines, then the answers
  EXPECT_NE(lines[0].find("LogModule is going to be destroyed."), std::string::npos);
  EXPECT_EQ(lines[2], "no default logger");
  EXPECT_EQ(lines[3], "empty logger");
  EXPECT_EQ(lines[4], "disabled");
}

std::atomic<int> g_dump_requests{0};

// Counts dump requests by the masked bits of the exception code, and only observes: continuing the
// search leaves the exception to the other handlers.
LONG count_dump_requests(EXCEPTION_POINTERS* pointers) {
  if ((pointers->ExceptionRecord->ExceptionCode & kvn::exceptions::dump_request_mask) ==
      kvn::exceptions::dump_request_code)
    ++g_dump_requests;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Uses the module lifetime registry (as any module use does) but never the log before
// exit: the at-exit list's final run (a node of low longevity) makes the first
// acquisition of the log module and logs through it.
KVN_TEST_CHILD(log_module_from_the_final_run) {
  // A nonzero first argument puts the handler at the front, so it sees a request even if a later
  // handler deals with it.
  AddVectoredExceptionHandler(1, &count_dump_requests);
  if (detail::GetModuleLifetimeObject() == nullptr) return 1;
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(5, [] {
    auto logger = GetLogger();
    kvn::testing::child_say(logger != nullptr ? "logger" : "no logger");
    if (logger) {
      logger->SetStreamOutput(stdout, 2);
      WriteFormatted(level::info, where, "logged at exit");
    }
    // Read after the acquisition and the write, so the count covers both.
    kvn::testing::child_say("dump requests " + std::to_string(g_dump_requests.load()));
  }));
  kvn::testing::child_say("main returns");
  return 0;
}

TEST(log_module, AcquiredFromTheFinalExitRun) {
  auto child = kvn::testing::child_process::start("log_module_from_the_final_run");
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0);
  // At least four, since the module may still write closing lines after the answers. "main
  // returns" coming first shows that the logger was acquired after the body of the child had
  // finished.
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "main returns");
  EXPECT_EQ(lines[1], "logger");
  EXPECT_EQ(lines[2].substr(detail::line_prefix_width), "logged at exit");
  EXPECT_EQ(lines[3], "dump requests 0");
}

}  // namespace
}  // namespace kvn::log
