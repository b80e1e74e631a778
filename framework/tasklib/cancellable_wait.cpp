/*
 * Routes blocking waits through the current thread's cancellation object, so that a cancel
 * surfaces as canceled_exception at the point of the wait. The wait for handles asks that object
 * for a sleeper able to watch several handles, and uses the plain system wait when a step of the
 * lookup yields null.
 */
#include "framework/tasklib/cancellable_wait.h"

#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib {

void sleep(kvn::threading::universal_timeout timeout) {
  if (this_task_cancellation().sleep(timeout.to_milliseconds())) throw canceled_exception();
}

std::int64_t wait_any_cancellable(kvn::threading::universal_timeout timeout, std::span<const HANDLE> handles) {
  auto& current = this_task_cancellation();
  if (auto* second = static_cast<this_task_cancellation_ifc_2*>(current.query_interface(this_task_cancellation_ifc_2::id)))
    if (sleep_ifc* sleeper = second->get_sleep())
      if (auto* waiter = static_cast<sleep_ifc_2*>(sleeper->query_interface(sleep_ifc_2::id))) {
        const std::int64_t result = waiter->wait_any(handles.data(), handles.size(), timeout.to_milliseconds());
        // Only the cancelled result becomes an exception; the sleeper's other results go to the
        // caller unchanged.
        if (result == -2) throw canceled_exception();
        return result;
      }
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                              timeout.to_milliseconds());
  if (result == WAIT_TIMEOUT) return -1;
  // With three handles, 2 comes back as index 2, while 129 is an abandoned mutex at index 1 and
  // keeps its offset so that the caller can tell the two apart.
  if (result < WAIT_OBJECT_0 + handles.size()) return result - WAIT_OBJECT_0;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + handles.size()) return result;
  return -3;
}

}  // namespace kvn::tasklib
