#include "framework/log/detail/log_line_format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system/system_time.h"

namespace kvn::log::detail {
namespace {

log_record sample_record(int level, const char* tag, std::string message, DWORD pid = 1234, DWORD tid = 5678) {
  log_record record{};
  record.level = level;
  record.location = make_location(tag, "85DA1B17", 31);
  record.message = std::move(message);
  SYSTEMTIME time{};
  time.wYear = 2026;
  time.wMonth = 5;
  time.wDay = 4;
  time.wHour = 12;
  time.wMinute = 3;
  time.wSecond = 9;
  time.wMilliseconds = 7;
  EXPECT_TRUE(SystemTimeToFileTime(&time, &record.time));
  record.process_id = pid;
  record.thread_id = tid;
  return record;
}

const std::string indent(line_prefix_width, ' ');

TEST(log_line_format, LinesOfRecords) {
  struct Case {
    const char* name;
    log_record record;
    const char* ending;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", sample_record(2, "kestrox", "hello"), "\n",
       "[2026-05-04 12:03:09.007] [info   ] [kestrox    ] [ 1234: 5678] [85DA1B:  31] hello\n"},
      {"file ending", sample_record(7, "settings", "x"), "\r\n",
       "[2026-05-04 12:03:09.007] [error  ] [settings   ] [ 1234: 5678] [85DA1B:  31] x\r\n"},
      {"wide ids are not cut", sample_record(3, "tasks", "m", 4194304, 123456), "\n",
       "[2026-05-04 12:03:09.007] [fnction] [tasks      ] [4194304:123456] [85DA1B:  31] m\n"},
      {"full-width tag", sample_record(8, "event_r_rpc", "m"), "\n",
       "[2026-05-04 12:03:09.007] [fatal  ] [event_r_rpc] [ 1234: 5678] [85DA1B:  31] m\n"},
      {"level without a name", sample_record(9, "k", "m"), "\n",
       "[2026-05-04 12:03:09.007] [       ] [k          ] [ 1234: 5678] [85DA1B:  31] m\n"},
      {"continuation lines", sample_record(2, "k", "a\nb\n\nc"), "\n",
       "[2026-05-04 12:03:09.007] [info   ] [k          ] [ 1234: 5678] [85DA1B:  31] a\n" + indent + "b\n" + indent +
           "c\n"},
      {"leading and trailing line feeds", sample_record(2, "k", "\n\nx\n"), "\r\n",
       "[2026-05-04 12:03:09.007] [info   ] [k          ] [ 1234: 5678] [85DA1B:  31] x\r\n"},
      {"empty message", sample_record(2, "k", ""), "\n",
       "[2026-05-04 12:03:09.007] [info   ] [k          ] [ 1234: 5678] [85DA1B:  31] \n"},
      {"only line feeds", sample_record(2, "k", "\n\n"), "\n",
       "[2026-05-04 12:03:09.007] [info   ] [k          ] [ 1234: 5678] [85DA1B:  31] \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_record_line(c.record, c.ending), c.expected) << c.name;
}

TEST(log_line_format, PrefixWidthIsTheIndentation) {
  const std::string line = format_record_line(sample_record(2, "k", "x"), "\n");
  EXPECT_EQ(line.find("x"), line_prefix_width);
}

TEST(log_line_format, TimeThatCannotBeConvertedGivesAnEmptyLine) {
  log_record record = sample_record(2, "k", "x");
  record.time.dwHighDateTime = 0x80000000u;
  EXPECT_EQ(format_record_line(record, "\n"), "");
}

TEST(log_record, MessagesWithContext) {
  struct Case {
    const char* text;
    const char* tag;
    const char* context;
    const char* expected;
  };
  const Case cases[] = {
      {"a\r\nb\r\n\r\nc", "k", "", "a\nb\n\nc"},
      {"lone\rcr", "k", "", "lone\rcr"},
      {"t", "kestrox", "A::kestrox", "{A} t"},
      {"t", "kestrox", "kestrox", "{kestrox} t"},
      {"t", "kestrox", "A::B", "{A::B} t"},
      {"t", "B", "A:B", "{A} t"},
      {"", "k", "A", "{A} "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(make_message(c.text, make_location(c.tag, "00000000", 1), c.context), c.expected)
        << c.text << " / " << c.context;
}

}  // namespace
}  // namespace kvn::log::detail
