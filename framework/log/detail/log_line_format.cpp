#include "framework/log/detail/log_line_format.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>

#include "framework/log/log_levels.h"

namespace kvn::log::detail {

std::string format_time(const SYSTEMTIME& time) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", time.wYear, time.wMonth, time.wDay, time.wHour,
                     time.wMinute, time.wSecond, time.wMilliseconds);
}

namespace {

// Leading LFs skipped, the rest split at LFs, empty pieces dropped; the first
// piece follows the prefix, every further one the indentation.
void append_message(std::string& line, std::string_view message, std::string_view ending) {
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
}

}  // namespace

std::string format_record_line(const log_record& record, std::string_view ending) noexcept {
  try {
    SYSTEMTIME time;
    if (!FileTimeToSystemTime(&record.time, &time)) return {};
    try {
      const std::string_view tag(record.location.module, strnlen(record.location.module, sizeof record.location.module));
      const std::string_view source(record.location.source_id, strnlen(record.location.source_id, 6));
      std::string line = fmt::format("[{}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] ", format_time(time),
                                     level_name(record.level), tag, record.process_id, record.thread_id, source,
                                     record.location.line);
      append_message(line, record.message, ending);
      return line;
    } catch (const std::exception&) {
      std::string line = "event formatting failed";
      line.append(ending);
      return line;
    }
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kvn::log::detail
