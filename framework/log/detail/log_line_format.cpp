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

// Writes the prefix into a fixed array on the stack; it is appended to the line
// in one piece. The longest prefix (seven five-digit time fields, ten-digit ids,
// an eleven-digit line, a tag and a source id of wide characters padded by the
// formatting library) stays well below the array's size.
class prefix_writer {
 public:
  static constexpr std::size_t capacity = 256;

  void put(char c) { *end_++ = c; }
  void put(std::string_view text) {
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void fill(char c, std::size_t count) {
    std::memset(end_, c, count);
    end_ += count;
  }

  // `value` in decimal, right-aligned in `width` characters filled with `fill`
  // (numbers longer than the width are written whole); a negative value has its
  // sign in front of the digits, counted in the width.
  void put_number(std::int64_t value, std::size_t width, char fill_with) {
    char digits[24];
    char* first = digits + sizeof digits;
    const bool negative = value < 0;
    std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      *--first = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (negative) *--first = '-';
    const auto count = static_cast<std::size_t>(digits + sizeof digits - first);
    if (count < width) fill(fill_with, width - count);
    put(std::string_view(first, count));
  }

  // `text` left-aligned in `width` columns. Columns are characters as the
  // formatting library counts them (wide characters take two); an ASCII text
  // has one per byte, anything else is left to the library.
  void put_left(std::string_view text, std::size_t width) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        end_ = fmt::format_to(end_, "{:{}}", text, width);
        return;
      }
    }
    put(text);
    if (text.size() < width) fill(' ', width - text.size());
  }

  // A zero-padded time field: exactly `width` digits when `value` has no more,
  // otherwise the number whole.
  void put_zero_padded(unsigned value, std::size_t width) {
    static constexpr unsigned limits[] = {1, 10, 100, 1000, 10000};
    if (width >= std::size(limits) || value >= limits[width]) return put_number(value, width, '0');
    for (std::size_t i = width; i-- > 0;) {
      end_[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    end_ += width;
  }

  const char* begin() const { return text_; }
  const char* end() const { return end_; }

 private:
  char text_[capacity];
  char* end_ = text_;
};

void put_time(prefix_writer& out, const SYSTEMTIME& time) {
  out.put_zero_padded(time.wYear, 4);
  out.put('-');
  out.put_zero_padded(time.wMonth, 2);
  out.put('-');
  out.put_zero_padded(time.wDay, 2);
  out.put(' ');
  out.put_zero_padded(time.wHour, 2);
  out.put(':');
  out.put_zero_padded(time.wMinute, 2);
  out.put(':');
  out.put_zero_padded(time.wSecond, 2);
  out.put('.');
  out.put_zero_padded(time.wMilliseconds, 3);
}

void append_prefix(line_buffer& line, const log_record& record, const SYSTEMTIME& time) {
  const std::string_view tag(record.location.module, strnlen(record.location.module, sizeof record.location.module));
  const std::string_view source(record.location.source_id, strnlen(record.location.source_id, 6));
  prefix_writer out;
  out.put('[');
  put_time(out, time);
  out.put("] [");
  out.put_left(level_name(record.level), 7);
  out.put("] [");
  out.put_left(tag, 11);
  out.put("] [");
  out.put_number(record.process_id, 5, ' ');
  out.put(':');
  out.put_number(record.thread_id, 5, ' ');
  out.put("] [");
  out.put_left(source, 6);
  out.put(':');
  out.put_number(record.location.line, 4, ' ');
  out.put("] ");
  line.append(out.begin(), out.end());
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
  prefix_writer text;
  put_time(text, time);
  return std::string(text.begin(), text.end());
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
