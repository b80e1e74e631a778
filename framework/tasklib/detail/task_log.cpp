#include "framework/tasklib/detail/task_log.h"

namespace kvn::tasklib::detail {

// Every log record of the task library goes through here, so that the sites
// keep their levels, source ids and texts in one form. The framework's logger
// is not part of the build yet; until it is, records are dropped.
void write_log(int, const char*, int, const std::string&, const std::exception_ptr&) noexcept {}

}  // namespace kvn::tasklib::detail
