#include "framework/log/detail/log_line_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "framework/log/log_levels.h"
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

constexpr std::uint64_t ticks_per_day = 864'000'000'000;  // FILETIME ticks of 100 ns
constexpr std::chrono::sys_days filetime_epoch = std::chrono::year{1601} / std::chrono::January / 1;

// The FILETIME of midnight at the start of `date`.
std::uint64_t ticks_at(std::chrono::year_month_day date) {
  return static_cast<std::uint64_t>((std::chrono::sys_days{date} - filetime_epoch).count()) * ticks_per_day;
}

// The time of the line as "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", worked out
// with the standard library's calendar rather than the system's conversion; none
// for a time with the top bit set, which the system doesn't convert.
std::optional<std::string> reference_time(const FILETIME& time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  if (ticks > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) return std::nullopt;
  const std::chrono::year_month_day date{filetime_epoch + std::chrono::days{static_cast<int>(ticks / ticks_per_day)}};
  const std::uint64_t milliseconds = ticks % ticks_per_day / 10'000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), milliseconds / 3'600'000,
                     milliseconds / 60'000 % 60, milliseconds / 1000 % 60, milliseconds % 1000);
}

// The level names as the line shows them; empty outside 0..8.
std::string_view reference_level_name(int level) {
  static const char* const names[] = {"debug",   "block",  "info",  "fnction", "notice",
                                      "warning", "thread", "error", "fatal"};
  return level >= 0 && level <= 8 ? names[level] : "";
}

// The line as the general-purpose formatter makes it from the line's format
// strings, with the time, the level names and the message's layout worked out
// here independently: the reference the direct formatting must match byte for byte.
std::string reference_line(const log_record& record, std::string_view ending) {
  const std::optional<std::string> when = reference_time(record.time);
  if (!when) return {};
  const std::string_view tag(record.location.module, strnlen(record.location.module, sizeof record.location.module));
  const std::string_view source(record.location.source_id, strnlen(record.location.source_id, 6));
  std::string line = fmt::format("[{}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] ", *when,
                                 reference_level_name(record.level), tag, record.process_id, record.thread_id, source,
                                 record.location.line);
  const std::string_view message = record.message;
  bool first = true;
  std::size_t position = 0;
  while (position < message.size()) {
    std::size_t end = message.find('\n', position);
    if (end == std::string_view::npos) end = message.size();
    if (end > position) {
      if (!first) line.append(line_prefix_width, ' ');
      line.append(message.substr(position, end - position));
      line.append(ending);
      first = false;
    }
    position = end + 1;
  }
  if (first) line.append(ending);
  return line;
}

// Random records over the whole range of every field: levels outside 0..8, tags
// and source ids with wide, non-ASCII and broken UTF-8 characters and early NULs,
// negative and long line numbers, long process and thread ids (the extremes
// included), times from 1601 to past the last convertible one and around the ends
// of months and years, messages with several lines, non-ASCII text and lengths on
// both sides of the line buffer's own storage.
class record_generator {
 public:
  explicit record_generator(std::uint64_t seed) : random_(seed) {}

  log_record next() {
    log_record record{};
    record.level = static_cast<int>(pick(13)) - 2;
    fill_text(record.location.module, sizeof record.location.module);
    fill_text(record.location.source_id, sizeof record.location.source_id);
    record.location.line = static_cast<std::int32_t>(number(32));
    record.process_id = static_cast<DWORD>(number(32));
    record.thread_id = static_cast<DWORD>(number(32));
    if (pick(20) == 0) {
      record.location.line = pick(2) == 0 ? std::numeric_limits<std::int32_t>::min() : -1;
      record.process_id = record.thread_id = std::numeric_limits<DWORD>::max();
    }
    const std::uint64_t kind = pick(10);
    const std::uint64_t time = kind == 0 ? random_() : kind < 4 ? near_a_month_end() : random_() % 0x7FFF35F4F06C7FFFull;
    record.time.dwLowDateTime = static_cast<DWORD>(time);
    record.time.dwHighDateTime = static_cast<DWORD>(time >> 32);
    record.message = message();
    return record;
  }

 private:
  std::uint64_t pick(std::uint64_t count) { return random_() % count; }

  // A time within two seconds of the end of a month: the ends of years, of
  // February in leap and common years (1900 and 2100 are common, 2000 and 2400
  // leap), the first and last years a line can show, and years of any length.
  std::uint64_t near_a_month_end() {
    static const int years[] = {1601, 1899, 1900, 1999, 2000, 2023, 2024, 2099, 2100, 2399, 2400, 9999, 10000, 30827};
    const int year = pick(2) == 0 ? years[pick(std::size(years))] : 1601 + static_cast<int>(pick(29227));
    const unsigned month = pick(2) == 0 ? 12 : pick(2) == 0 ? 2 : 1 + static_cast<unsigned>(pick(12));
    const std::chrono::year_month_day next_month =
        std::chrono::year_month_day{std::chrono::year{year} / std::chrono::month{month} / 1} + std::chrono::months{1};
    const auto offset = static_cast<std::int64_t>(pick(40'000'001)) - 20'000'000;
    const std::int64_t time = static_cast<std::int64_t>(ticks_at(next_month)) + offset;
    return static_cast<std::uint64_t>(time < 0 ? -time : time);
  }

  // A value of a random number of bits, so that every length of number occurs.
  std::uint64_t number(unsigned bits) {
    const unsigned used = static_cast<unsigned>(pick(bits + 1));
    return used == 0 ? 0 : random_() >> (64 - used);
  }

  // The first ten pieces are ASCII.
  std::string piece(bool ascii = false) {
    static const char* const pieces[] = {"a",          "Zq",           "_",     " ",     "0",  "9",  "{}",
                                         "%s",         "\t",           "-",     "\xc3\xa9", "\xe4\xb8\xad",
                                         "\xf0\x9f\x98\x80", "\xff", "\xc3", "\x7f"};
    return pieces[pick(ascii ? 10 : std::size(pieces))];
  }

  void fill_text(char* field, std::size_t size) {
    std::string text;
    const std::size_t length = pick(size + 3);
    const bool ascii = pick(2) == 0;
    while (text.size() < length) text += piece(ascii);
    text.resize(std::min(text.size(), size));
    for (std::size_t i = 0; i < size; ++i) field[i] = i < text.size() ? text[i] : '\0';
    if (pick(8) == 0) field[pick(size)] = '\0';  // cut early
  }

  std::string message() {
    std::string text;
    const std::size_t length = pick(4) == 0 ? pick(2000) : pick(120);
    while (text.size() < length) {
      const std::uint64_t kind = pick(10);
      if (kind == 0) text += '\n';
      else if (kind == 1) text += "\n\n";
      else if (kind == 2) text += std::string(1, '\0');
      else text += piece();
    }
    return text;
  }

  std::mt19937_64 random_;
};

TEST(log_line_format, DirectFormattingMatchesTheFormatStringsByteForByte) {
  record_generator generator(20260504);
  line_buffer lines;
  for (int i = 0; i < 30000; ++i) {
    const log_record record = generator.next();
    const std::string_view ending = (i % 2) != 0 ? "\r\n" : "\n";
    const std::string expected = reference_line(record, ending);
    ASSERT_EQ(format_record_line(record, ending), expected) << "record " << i;
    // Appended to what the buffer holds already, as the logger's sinks do.
    lines.clear();
    lines.append(std::string_view("before"));
    format_record_line(lines, record, ending);
    ASSERT_EQ(fmt::to_string(lines), "before" + expected) << "record " << i;
  }
}

TEST(log_line_format, TimesOfTheWholeRange) {
  struct Case {
    WORD year, month, day, hour, minute, second, milliseconds;
    const char* expected;
  };
  const Case cases[] = {{1601, 1, 1, 0, 0, 0, 0, "1601-01-01 00:00:00.000"},
                        {2026, 12, 31, 23, 59, 59, 999, "2026-12-31 23:59:59.999"},
                        {30827, 9, 14, 2, 48, 5, 477, "30827-09-14 02:48:05.477"},
                        // Fields past their range are written whole.
                        {65535, 65535, 65535, 65535, 65535, 65535, 65535,
                         "65535-65535-65535 65535:65535:65535.65535"}};
  for (const Case& c : cases) {
    SYSTEMTIME time{};
    time.wYear = c.year;
    time.wMonth = c.month;
    time.wDay = c.day;
    time.wHour = c.hour;
    time.wMinute = c.minute;
    time.wSecond = c.second;
    time.wMilliseconds = c.milliseconds;
    EXPECT_EQ(format_time(time), c.expected);
  }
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
      {"\r\r\n\n\r\nx\r", "k", "", "\r\n\n\nx\r"},
      {"a\r\nb", "k", "A\r\n", "{A\r\n} a\nb"},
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
