#include "framework/log/detail/log_record.h"

#include <cstring>

#include "framework/log/log_context.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace kvn::log::detail {

namespace {

// Appends `text` to `out` with every CR LF turned into a single LF.
void append_with_line_feeds(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t found = text.find("\r\n"); found != std::string_view::npos; found = text.find("\r\n", start)) {
    out.append(text.substr(start, found - start));
    out += '\n';
    start = found + 2;
  }
  out.append(text.substr(start));
}

}  // namespace

// The message is made in one string of its final size: the context, when there
// is one, then the text with its line breaks turned into LFs.
std::string make_message(std::string_view text, const Location& location, std::string_view context) {
  std::string message;
  if (context.empty()) {
    message.reserve(text.size());
    append_with_line_feeds(message, text);
    return message;
  }
  std::string_view shown = context;
  const auto colon = context.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view last = context.substr(colon + 1);
    const std::string_view tag(location.module, strnlen(location.module, sizeof location.module));
    if (last == tag) {
      std::size_t end = colon;
      if (end > 0 && context[end - 1] == ':') --end;
      shown = context.substr(0, end);
    }
  }
  message.reserve(shown.size() + 3 + text.size());
  message += '{';
  message += shown;
  message += "} ";
  append_with_line_feeds(message, text);
  return message;
}

void fill_record(log_record& record, int level, const Location& location, std::string_view text) {
  record.level = level;
  record.location = location;
  record.message = make_message(text, location, current_context());
  GetSystemTimeAsFileTime(&record.time);
  record.process_id = GetCurrentProcessId();
  record.thread_id = GetCurrentThreadId();
}

std::unique_ptr<log_record> make_record(int level, const Location& location, std::string_view text) {
  auto record = std::make_unique<log_record>();
  fill_record(*record, level, location, text);
  return record;
}

}  // namespace kvn::log::detail
