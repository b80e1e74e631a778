#include "framework/log/detail/log_line_format.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>

#include "framework/log/log_levels.h"

namespace kvn::log::detail {

namespace {

// The prefix is written field by field straight into the line, the same bytes
// as the format "[{}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] " with the time as
// "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}" would give, without parsing a
// format string or building the time as a text of its own on every line.

void append(line_buffer& line, std::string_view text) { line.append(text.data(), text.data() + text.size()); }

// `value` in decimal, right-aligned in `width` characters filled with `fill`
// (numbers longer than the width are written whole).
void append_unsigned(line_buffer& line, std::uint64_t value, std::size_t width, char fill) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = count; i < width; ++i) line.push_back(fill);
  line.append(digits + sizeof digits - count, digits + sizeof digits);
}

// A signed `value` right-aligned in `width` characters filled with blanks; the
// sign counts towards the width.
void append_signed(line_buffer& line, std::int64_t value, std::size_t width) {
  if (value >= 0) return append_unsigned(line, static_cast<std::uint64_t>(value), width, ' ');
  const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(value);
  char digits[21];
  std::size_t count = 0;
  std::uint64_t rest = magnitude;
  do {
    digits[sizeof digits - ++count] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  digits[sizeof digits - ++count] = '-';
  for (std::size_t i = count; i < width; ++i) line.push_back(' ');
  line.append(digits + sizeof digits - count, digits + sizeof digits);
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// `text` left-aligned in `Width` columns. Columns are characters as the
// formatting library counts them (wide characters take two); an ASCII text has
// one per byte, anything else is left to the library.
template <std::size_t Width>
void append_left(line_buffer& line, std::string_view text) {
  if (!is_ascii(text)) {
    fmt::format_to(std::back_inserter(line), "{:{}}", text, Width);
    return;
  }
  append(line, text);
  for (std::size_t i = text.size(); i < Width; ++i) line.push_back(' ');
}

void append_time(line_buffer& line, const SYSTEMTIME& time) {
  append_unsigned(line, time.wYear, 4, '0');
  line.push_back('-');
  append_unsigned(line, time.wMonth, 2, '0');
  line.push_back('-');
  append_unsigned(line, time.wDay, 2, '0');
  line.push_back(' ');
  append_unsigned(line, time.wHour, 2, '0');
  line.push_back(':');
  append_unsigned(line, time.wMinute, 2, '0');
  line.push_back(':');
  append_unsigned(line, time.wSecond, 2, '0');
  line.push_back('.');
  append_unsigned(line, time.wMilliseconds, 3, '0');
}

void append_prefix(line_buffer& line, const log_record& record, const SYSTEMTIME& time) {
  const std::string_view tag(record.location.module, strnlen(record.location.module, sizeof record.location.module));
  const std::string_view source(record.location.source_id, strnlen(record.location.source_id, 6));
  line.push_back('[');
  append_time(line, time);
  append(line, "] [");
  append_left<7>(line, level_name(record.level));
  append(line, "] [");
  append_left<11>(line, tag);
  append(line, "] [");
  append_unsigned(line, record.process_id, 5, ' ');
  line.push_back(':');
  append_unsigned(line, record.thread_id, 5, ' ');
  append(line, "] [");
  append_left<6>(line, source);
  line.push_back(':');
  append_signed(line, record.location.line, 4);
  append(line, "] ");
}

// Leading LFs skipped, the rest split at LFs, empty pieces dropped; the first
// piece follows the prefix, every further one the indentation.
void append_message(line_buffer& line, std::string_view message, std::string_view ending) {
  static constexpr char blanks[line_prefix_width + 1] =
      "                                                                              ";
  bool first = true;
  std::size_t position = 0;
  while (position < message.size()) {
    std::size_t end = message.find('\n', position);
    if (end == std::string_view::npos) end = message.size();
    if (end > position) {
      if (!first) line.append(blanks, blanks + line_prefix_width);
      append(line, message.substr(position, end - position));
      append(line, ending);
      first = false;
    }
    position = end + 1;
  }
  if (first) append(line, ending);
}

}  // namespace

std::string format_time(const SYSTEMTIME& time) {
  line_buffer text;
  append_time(text, time);
  return fmt::to_string(text);
}

void format_record_line(line_buffer& line, const log_record& record, std::string_view ending) noexcept {
  const std::size_t start = line.size();
  try {
    SYSTEMTIME time;
    if (!FileTimeToSystemTime(&record.time, &time)) return;
    try {
      line.reserve(start + line_prefix_width + record.message.size() + ending.size());
      append_prefix(line, record, time);
      append_message(line, record.message, ending);
    } catch (const std::exception&) {
      line.resize(start);
      append(line, "event formatting failed");
      append(line, ending);
    }
  } catch (const std::exception&) {
    line.resize(start);
  }
}

std::string format_record_line(const log_record& record, std::string_view ending) noexcept {
  try {
    line_buffer line;
    format_record_line(line, record, ending);
    return fmt::to_string(line);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kvn::log::detail
