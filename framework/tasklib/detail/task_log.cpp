#include "framework/tasklib/detail/task_log.h"

#include "framework/core/fatal.h"

namespace kvn::tasklib::detail {

// Every log record of the task library goes through here, so that the sites
// keep their levels, source ids and texts in one form. The framework's logger
// is not part of the build yet; until it is, records are dropped.
void write_log_tagged(const char*, int, const char*, int, const std::string&, const std::exception_ptr&) noexcept {}

void write_log(int level, const char* source_id, int line, const std::string& text,
               const std::exception_ptr& exception) noexcept {
  write_log_tagged(log_tag_tasks, level, source_id, line, text, exception);
}

void report_exception(const char* module_tag, const char* source_id, int line, const std::string& text,
                      const std::exception_ptr& exception) noexcept {
  int level = 7;
  try {
    if (exception) std::rethrow_exception(exception);
  } catch (const kvn::exceptions::fatal&) {
    level = 8;
  } catch (...) {
  }
  write_log_tagged(module_tag, level, source_id, line, text, exception);
}

}  // namespace kvn::tasklib::detail
