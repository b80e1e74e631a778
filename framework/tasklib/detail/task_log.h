// The task library's log records, under the module tag "tasks" or "tasklib"
// (the scheduler's thread and the performance logger storage). Never throws.
#pragma once

#include <exception>
#include <string>

namespace kvn::tasklib::detail {

inline constexpr const char* log_tag_tasks = "tasks";
inline constexpr const char* log_tag_tasklib = "tasklib";

// Whether a record at `level` would be written by the default logger: lets a site
// skip building a text that nobody reads.
bool log_enabled(int level) noexcept;

// One record at `level` from the site `source_id`/`line`, with `exception`
// attached when not null, under the tag "tasks".
void write_log(int level, const char* source_id, int line, const std::string& text,
               const std::exception_ptr& exception = nullptr) noexcept;

// The same under `module_tag`.
void write_log_tagged(const char* module_tag, int level, const char* source_id, int line, const std::string& text,
                      const std::exception_ptr& exception = nullptr) noexcept;

// Reports `exception` (a std::exception) at level 8 when it is a
// kvn::exceptions::fatal, else 7, with `text`.
void report_exception(const char* module_tag, const char* source_id, int line, const std::string& text,
                      const std::exception_ptr& exception) noexcept;

}  // namespace kvn::tasklib::detail
