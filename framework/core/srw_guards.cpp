#include "framework/core/srw_guards.h"

namespace kvn::threading {

// Filled before main by the static initialization (framework/core/static_init.cpp,
// slot lock_guards_shutdown_test); null until then and where ntdll lacks it.
rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress = nullptr;

bool dll_shutdown_in_progress() noexcept {
  rtl_dll_shutdown_in_progress_fn query = rtl_dll_shutdown_in_progress;
  return query != nullptr && query() != 0;
}

void release_srw_shared(SRWLOCK* lock, bool& owns) noexcept {
  if (owns) ReleaseSRWLockShared(lock);
  owns = false;
}

void release_srw_exclusive(SRWLOCK* lock, bool& owns) noexcept {
  if (owns) ReleaseSRWLockExclusive(lock);
  owns = false;
}

void release_srw_shared_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept {
  if (owns && !dll_shutdown_in_progress()) ReleaseSRWLockShared(lock);
  owns = false;
}

void release_srw_exclusive_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept {
  if (owns && !dll_shutdown_in_progress()) ReleaseSRWLockExclusive(lock);
  owns = false;
}

}  // namespace kvn::threading
