// The task library's log records (module tag "tasks"). Never throws.
#pragma once

#include <exception>
#include <string>

namespace kvn::tasklib::detail {

// One record at `level` from the site `source_id`/`line`, with `exception`
// attached when not null.
void write_log(int level, const char* source_id, int line, const std::string& text,
               const std::exception_ptr& exception = nullptr) noexcept;

}  // namespace kvn::tasklib::detail
