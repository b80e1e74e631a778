/*
 * Unregisters a callback for code that can't let exceptions out, such as a cookie's destructor.
 */
#include "framework/tasklib/cancellation_registration.h"

#include "framework/core/fatal.h"
#include "framework/tasklib/detail/task_log.h"

namespace kvn::tasklib::detail {

// Being noexcept, it ends the process if an exception of a type other than the two caught here is
// thrown.
void remove_callback_from_all_scopes(cancellation_callback* callback) noexcept {
  try {
    this_task_cancellation().remove_callback_from_all(callback);
  } catch (const kvn::exceptions::fatal&) {
    write_log(8, "F5A4DAD6", 12, "Failed to remove a cancellation callback.", std::current_exception());
  } catch (const std::exception&) {
    write_log(7, "F5A4DAD6", 12, "Failed to remove a cancellation callback.", std::current_exception());
  }
}

}  // namespace kvn::tasklib::detail
