/*
 * Checks the text that the task library's log functions produce for records with and without an
 * exception. Console output goes to a captured stream, four records are written, and the captured
 * lines are compared piece by piece.
 */
#include "framework/tasklib/detail/task_log.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"

namespace kvn::tasklib::detail {
namespace {

TEST(task_log, RecordsReachTheDefaultLogger) {
  kvn::log::testing::captured_stream stream;
  kvn::log::SetConsoleOutput(stream.get(), 0);
  write_log(7, "F5A4DAD6", 12, "Failed to remove a cancellation callback.",
            std::make_exception_ptr(kvn::exceptions::error(5, "denied")));
  write_log(2, "F5A4DAD6", 30, "no exception");
  write_log(2, "F5A4DAD6", 31, "not a std::exception", std::make_exception_ptr(42));
  report_exception(log_tag_tasklib, "0123ABCD", 9, "fatal one",
                   std::make_exception_ptr(kvn::exceptions::fatal(-1, "bad state")));
  // Detached before the local stream goes out of scope, so the logger is not left with a dead one.
  kvn::log::SetConsoleOutput(nullptr, 0);
  const auto lines = stream.lines();
  // Four calls give 3 + 1 + 1 + 2 lines: error(5) adds a text and a code line, the thrown int adds
  // none, and the fatal exception adds its text.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[0].find("[error  ] [tasks      ] "), std::string::npos) << lines[0];
  // The source id is cut to six characters and the number padded to four places: "F5A4DAD6" and 12
  // become "F5A4DA:  12".
  EXPECT_NE(lines[0].find("[F5A4DA:  12] Failed to remove a cancellation callback."), std::string::npos) << lines[0];
  // Detail lines carry their text from column 78 on; substr throws if a line is shorter than that.
  EXPECT_EQ(lines[1].substr(78), "Exception: denied");
  EXPECT_EQ(lines[2].substr(78), "Code: 0x00000005 (5)");
  EXPECT_NE(lines[3].find("[F5A4DA:  30] no exception"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("[F5A4DA:  31] not a std::exception"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("[fatal  ] [tasklib    ] "), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("[0123AB:   9] fatal one"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6].substr(78), "Exception: bad state");
}

}  // namespace
}  // namespace kvn::tasklib::detail
