#include "framework/tasklib/detail/task_log.h"

#include "framework/core/fatal.h"
#include "framework/log/log.h"

namespace kvn::tasklib::detail {

// Every log record of the task library goes through here, so that the sites
// keep their levels, source ids and texts in one form. Records go to the default
// logger; an attached exception that is not a std::exception leaves the text alone.
void write_log_tagged(const char* module_tag, int level, const char* source_id, int line, const std::string& text,
                      const std::exception_ptr& exception) noexcept {
  try {
    auto logger = kvn::log::GetLogger();
    if (logger == nullptr || !logger->IsEnabled(level)) return;
    const kvn::log::Location location = kvn::log::make_location(module_tag, source_id, line);
    if (exception) {
      try {
        std::rethrow_exception(exception);
      } catch (const std::exception& e) {
        kvn::log::LogExceptionText(logger, level, location, e, text);
        return;
      } catch (...) {
      }
    }
    kvn::log::LogText(logger, level, location, text);
  } catch (const std::exception&) {
  }
}

bool log_enabled(int level) noexcept {
  try {
    auto logger = kvn::log::GetLogger();
    return logger != nullptr && logger->IsEnabled(level);
  } catch (const std::exception&) {
    return false;
  }
}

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
