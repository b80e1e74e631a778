#include "platform/sync/semaphore.h"

#include "platform/base/errors.h"

namespace kvn::platform {

waitable::acquire_result semaphore_object::look(object_look& look) {
  detail::sync_state& s = state();
  detail::sync_state_guard guard(storage(), look);
  if (!guard.held()) return guard.damaged() ? acquire_result::failed : acquire_result::not_signalled;
  if (s.count <= 0) return acquire_result::not_signalled;
  --s.count;
  return acquire_result::acquired;
}

bool semaphore_object::release(LONG count, LONG* previous, DWORD& error) {
  detail::sync_state& s = state();
  {
    detail::sync_state_guard guard(storage());
    if (!guard.held()) {
      error = detail::sync_state_guard::damaged_error;
      return false;
    }
    if (count <= 0) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    if (static_cast<std::int64_t>(s.count) + count > s.maximum) {
      error = ERROR_TOO_MANY_POSTS;
      return false;
    }
    if (previous) *previous = s.count;
    s.count += count;
  }
  detail::notify_all(s.change);
  return true;
}

namespace {

HANDLE open_semaphore(LPCWSTR name, named_disposition how, LONG initial, LONG maximum) {
  auto opened = detail::open_sync_state(name, named_kind::semaphore, how, [&](detail::sync_state& s) {
    s.count = initial;
    s.maximum = maximum;
  });
  if (opened.error) return fail_with(opened.error, HANDLE{nullptr});
  HANDLE handle = handle_table::instance().insert(std::make_shared<semaphore_object>(std::move(opened.storage)));
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count, LPCWSTR name) {
  using namespace kvn::platform;
  if (initial_count < 0 || maximum_count < 1 || initial_count > maximum_count)
    return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return open_semaphore(name, named_disposition::open_or_create, initial_count, maximum_count);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  HANDLE handle = open_semaphore(name, named_disposition::open_existing, 0, 1);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  using namespace kvn::platform;
  auto object = handle_table::instance().get_as<semaphore_object>(semaphore);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  DWORD error = 0;
  if (!object->release(release_count, previous_count, error)) return fail_with(error, FALSE);
  return TRUE;
}
