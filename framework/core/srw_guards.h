// Guards of slim reader/writer locks, shared and exclusive. The shutdown-aware
// forms skip their release while the loader reports DLL shutdown in progress:
// other threads have then been terminated and the lock's state no longer means
// anything, so nothing must block or touch it.
#pragma once

#include "platform/sync/sync_srwlock.h"
#include "platform/base/win_types.h"

namespace kvn::threading {

// RtlDllShutdownInProgress of ntdll.dll, looked up once at start-up; null when
// the export is missing, which counts as "not shutting down".
using rtl_dll_shutdown_in_progress_fn = BOOLEAN (*)();
extern rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress;

// Whether the loader reports DLL shutdown in progress.
bool dll_shutdown_in_progress() noexcept;

// The guards' releases: each releases only when `owns`, and clears it.
void release_srw_shared(SRWLOCK* lock, bool& owns) noexcept;
void release_srw_exclusive(SRWLOCK* lock, bool& owns) noexcept;
void release_srw_shared_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept;
void release_srw_exclusive_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept;

namespace detail {

template <void (*Acquire)(PSRWLOCK), void (*Release)(SRWLOCK*, bool&) noexcept>
class srw_guard {
 public:
  explicit srw_guard(SRWLOCK& lock) noexcept : lock_(&lock) {
    Acquire(lock_);
    owns_ = true;
  }
  ~srw_guard() { Release(lock_, owns_); }
  srw_guard(const srw_guard&) = delete;
  srw_guard& operator=(const srw_guard&) = delete;
  void unlock() noexcept { Release(lock_, owns_); }
  bool owns_lock() const noexcept { return owns_; }

 private:
  SRWLOCK* lock_;
  bool owns_ = false;
};

}  // namespace detail

using srw_shared_lock = detail::srw_guard<&AcquireSRWLockShared, &release_srw_shared>;
using srw_exclusive_lock = detail::srw_guard<&AcquireSRWLockExclusive, &release_srw_exclusive>;
using srw_shared_lock_unless_shutdown = detail::srw_guard<&AcquireSRWLockShared, &release_srw_shared_unless_shutdown>;
using srw_exclusive_lock_unless_shutdown =
    detail::srw_guard<&AcquireSRWLockExclusive, &release_srw_exclusive_unless_shutdown>;

}  // namespace kvn::threading
