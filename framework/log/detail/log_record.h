// One log event as the logger keeps it: passed by pointer through the pending
// queue and copied into the recent-record list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/log/log_location.h"
#include "platform/base/win_types.h"

namespace kvn::log::detail {

struct log_record {
  int level;
  Location location;
  std::string message;  // UTF-8, with the thread's context in front
  FILETIME time;        // UTC
  DWORD process_id;
  DWORD thread_id;
};

// The message of a record: `text` with every CR LF turned into LF, prefixed with
// "{context} " when the context is not empty. A context whose last component
// equals the module tag is shown without that component.
std::string make_message(std::string_view text, const Location& location, std::string_view context);

// Fills `record` as a record of the calling thread, stamped now, with the
// thread's context. Throws std::bad_alloc.
void fill_record(log_record& record, int level, const Location& location, std::string_view text);

// The same as a new record.
std::unique_ptr<log_record> make_record(int level, const Location& location, std::string_view text);

}  // namespace kvn::log::detail
