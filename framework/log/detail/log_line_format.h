// The text line of a log record, the same for every text sink:
//   [2026-05-04 12:00:00.123] [info   ] [kestrox    ] [ 1234: 5678] [85DA1B:  31] message
// Further lines of a multi-line message are indented by the width of that prefix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "framework/log/detail/log_record.h"
#include "platform/system/system_time.h"

namespace kvn::log::detail {

// Width of the line prefix, the indentation of continuation lines.
inline constexpr std::size_t line_prefix_width = 78;

// A line on the stack: lines up to this size are made without an allocation.
using line_buffer = fmt::basic_memory_buffer<char, 512>;

// Appends the record's line with `ending` after every piece of the message to
// `line`. Nothing is appended when the time can't be converted; "event formatting
// failed" and the ending when formatting fails.
void format_record_line(line_buffer& line, const log_record& record, std::string_view ending) noexcept;

// The same as a string.
std::string format_record_line(const log_record& record, std::string_view ending) noexcept;

// "YYYY-MM-DD hh:mm:ss.mmm".
std::string format_time(const SYSTEMTIME& time);

}  // namespace kvn::log::detail
