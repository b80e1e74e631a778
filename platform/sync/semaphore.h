// Semaphores: unnamed or named (shared between the processes of the machine,
// platform/sync/named_objects.h). Differences from Windows: access masks are not checked.
#pragma once

#include "platform/sync/detail/sync_state.h"
#include "platform/base/win_types.h"

constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x1F0003;

namespace kvn::platform {

class semaphore_object final : public detail::sync_object {
 public:
  using sync_object::sync_object;
  object_kind kind() const override { return object_kind::semaphore; }
  acquire_result look(object_look& look) override;

  // Adds `count`; false with ERROR_TOO_MANY_POSTS when the maximum would be passed.
  bool release(LONG count, LONG* previous, DWORD& error);
};

}  // namespace kvn::platform

// Creates or opens a semaphore (ERROR_INVALID_PARAMETER for a negative initial count,
// a maximum below 1 or an initial count above it). ERROR_ALREADY_EXISTS as for events.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count, LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum (the count is
// then unchanged).
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);
