#include "platform/sync/wait.h"

#include <time.h>

#include <memory>
#include <vector>

#include "platform/base/errors.h"
#include "platform/threads/thread.h"
#include "platform/sync/waitable.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {

std::shared_ptr<waitable> waitable_from_handle(HANDLE handle) {
  if (handle == current_thread_pseudo_handle()) return thread_object::current();
  if (handle == current_process_pseudo_handle()) return process_object::current();
  return handle_table::instance().get_as<waitable>(handle);
}

}  // namespace kvn::platform

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, BOOL) {
  using namespace kvn::platform;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  if (wait_all) return fail_with(ERROR_NOT_SUPPORTED, WAIT_FAILED);
  std::vector<std::shared_ptr<waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = waitable_from_handle(handles[i]);
    if (!object) return fail_with(ERROR_INVALID_HANDLE, WAIT_FAILED);
    objects.push_back(std::move(object));
  }
  wait_request request;
  request.objects = objects;
  request.handles = std::span<const HANDLE>(handles, count);
  request.until = detail::deadline_after_ms(milliseconds);
  wait_outcome outcome = wait_for_any(request);
  switch (outcome.what) {
    case wait_outcome::kind::signalled: return WAIT_OBJECT_0 + static_cast<DWORD>(outcome.index);
    case wait_outcome::kind::abandoned: return WAIT_ABANDONED_0 + static_cast<DWORD>(outcome.index);
    case wait_outcome::kind::timeout: return WAIT_TIMEOUT;
    case wait_outcome::kind::failed:
      if (outcome.error != 0) return fail_with(outcome.error, WAIT_FAILED);
      break;
    case wait_outcome::kind::handle_closed:
    case wait_outcome::kind::interrupted: break;
  }
  return fail_with(ERROR_INVALID_HANDLE, WAIT_FAILED);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  if (milliseconds == 0) {
    sched_yield();
    return 0;
  }
  timespec until = *kvn::platform::detail::deadline_after_ms(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
  return 0;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }
