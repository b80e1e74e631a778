#include "framework/log/detail/log_record.h"

#include <cstring>

#include "framework/log/log_context.h"
#include "framework/core/string_edit.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace kvn::log::detail {

std::string make_message(std::string_view text, const Location& location, std::string_view context) {
  std::string message(text);
  kvn::replace_all(message, "\r\n", "\n");
  if (context.empty()) return message;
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
  std::string result;
  result.reserve(shown.size() + 3 + message.size());
  result += '{';
  result += shown;
  result += "} ";
  result += message;
  return result;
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
