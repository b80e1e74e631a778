#include "framework/log/detail/log_line_format.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "framework/log/log_levels.h"

namespace kvn::log::detail {

namespace {

// The prefix is written field by field straight into the line, the same bytes
// as the format "[{}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] " with the time as
// "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}" would give, without parsing a
// format string or building the time as a text of its own on every line.

void append(line_buffer& line, std::string_view text) { line.append(text.data(), text.data() + text.size()); }

// Room the prefix is written into before the line is cut to its length. The
// longest prefix is 109 bytes: a five-digit year, ten-digit ids, an eleven-digit
// line, and a tag and a source id of four-byte characters padded by the
// formatting library (12 + 8 and 6 + 4 bytes).
constexpr std::size_t prefix_room = 128;

// "00" to "99", two characters each.
constexpr auto digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The level names left-aligned in their 7 columns; the last one, all blanks, for
// levels outside 0..8.
constexpr auto padded_level_names = [] {
  std::array<std::array<char, 7>, 10> names{};
  for (int level = 0; level < 10; ++level) {
    names[level].fill(' ');
    const char* name = level_name(level < 9 ? level : -1);
    for (std::size_t i = 0; name[i] != '\0'; ++i) names[level][i] = name[i];
  }
  return names;
}();

char* put_pair(char* out, unsigned value) {
  std::memcpy(out, &digit_pairs[2 * value], 2);
  return out + 2;
}

template <std::size_t N>
char* put_literal(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// The last `count` digits of `value` (which has no more) written backwards,
// ending at `end`.
void put_digits(char* end, std::uint64_t value, unsigned count) {
  while (count >= 2) {
    end = put_pair(end - 2, static_cast<unsigned>(value % 100)) - 2;
    value /= 100;
    count -= 2;
  }
  if (count != 0) end[-1] = static_cast<char>('0' + value);
}

unsigned digit_count(std::uint64_t value) {
  unsigned count = 1;
  for (; value >= 100; value /= 100) count += 2;
  return value >= 10 ? count + 1 : count;
}

// `value` in decimal, right-aligned in `Width` characters filled with `fill`
// (numbers longer than the width are written whole); a negative value has its
// sign in front of the digits, counted in the width.
template <unsigned Width>
char* put_number(char* out, std::int64_t value, char fill) {
  const bool negative = value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const unsigned digits = digit_count(magnitude);
  const unsigned length = digits + (negative ? 1 : 0);
  if (length < Width) {
    // The whole width is filled (a fixed-size store); the number overwrites its part.
    std::memset(out, fill, Width);
    out += Width - length;
  }
  if (negative) *out++ = '-';
  put_digits(out + digits, magnitude, digits);
  return out + digits;
}

// A zero-padded time field: exactly `Width` digits when `value` has no more,
// otherwise the number whole.
template <unsigned Width>
char* put_zero_padded(char* out, unsigned value) {
  static_assert(Width >= 2 && Width <= 4);
  constexpr unsigned limit = Width == 2 ? 100 : Width == 3 ? 1000 : 10000;
  if (value >= limit) return put_number<Width>(out, value, '0');
  put_digits(out + Width, value, Width);
  return out + Width;
}

// The text of `field` (its first `Size` bytes, up to a NUL) left-aligned in
// `Width` columns. Columns are characters as the formatting library counts them
// (wide characters take two); an ASCII text has one per byte, anything else is
// left to the library.
template <std::size_t Size, std::size_t Width>
char* put_left(char* out, const char* field) {
  // Blanks over the whole width first (a fixed-size store), the text copied over
  // them while its end and any non-ASCII byte are looked for.
  std::memset(out, ' ', Width);
  std::size_t length = 0;
  unsigned char high_bits = 0;
  for (; length < Size; ++length) {
    const char c = field[length];
    if (c == '\0') break;
    high_bits |= static_cast<unsigned char>(c);
    out[length] = c;
  }
  if (high_bits >= 0x80) return fmt::format_to(out, "{:{}}", std::string_view(field, length), Width);
  return out + (length > Width ? length : Width);
}

char* put_time(char* out, const SYSTEMTIME& time) {
  out = put_zero_padded<4>(out, time.wYear);
  *out++ = '-';
  out = put_zero_padded<2>(out, time.wMonth);
  *out++ = '-';
  out = put_zero_padded<2>(out, time.wDay);
  *out++ = ' ';
  out = put_zero_padded<2>(out, time.wHour);
  *out++ = ':';
  out = put_zero_padded<2>(out, time.wMinute);
  *out++ = ':';
  out = put_zero_padded<2>(out, time.wSecond);
  *out++ = '.';
  return put_zero_padded<3>(out, time.wMilliseconds);
}

void append_prefix(line_buffer& line, const log_record& record, const SYSTEMTIME& time) {
  const std::size_t start = line.size();
  line.resize(start + prefix_room);
  char* const first = line.data() + start;
  char* out = first;
  *out++ = '[';
  out = put_time(out, time);
  out = put_literal(out, "] [");
  const auto& level = padded_level_names[record.level >= 0 && record.level <= 8 ? record.level : 9];
  std::memcpy(out, level.data(), level.size());
  out += level.size();
  out = put_literal(out, "] [");
  out = put_left<sizeof record.location.module, 11>(out, record.location.module);
  out = put_literal(out, "] [");
  out = put_number<5>(out, record.process_id, ' ');
  *out++ = ':';
  out = put_number<5>(out, record.thread_id, ' ');
  out = put_literal(out, "] [");
  out = put_left<6, 6>(out, record.location.source_id);
  *out++ = ':';
  out = put_number<4>(out, record.location.line, ' ');
  out = put_literal(out, "] ");
  line.resize(start + static_cast<std::size_t>(out - first));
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
  // Seven fields of at most five digits each and six separators.
  char text[7 * 5 + 6];
  return std::string(text, put_time(text, time));
}

void format_record_line(line_buffer& line, const log_record& record, std::string_view ending) noexcept {
  const std::size_t start = line.size();
  try {
    SYSTEMTIME time;
    if (!FileTimeToSystemTime(&record.time, &time)) return;
    try {
      line.reserve(start + prefix_room + record.message.size() + ending.size());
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
