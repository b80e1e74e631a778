// `kvn::threading::recursive_shared_mutex`: a reader/writer lock for registries
// whose handlers may call back into their component. The writer may re-enter and
// take read locks; a reader may take further read locks even while a writer waits;
// a reader can't upgrade (the write request throws). New readers wait behind a
// waiting writer. Waits poll at most 5 s at a time, so a missed signal only delays.
#pragma once

#include <vector>

#include "framework/core/critical_section.h"
#include "platform/base/win_types.h"

namespace kvn::threading {

class recursive_shared_mutex {
 public:
  // Throws kvn::exceptions::error with the last error when an event can't be created.
  recursive_shared_mutex();
  ~recursive_shared_mutex();
  recursive_shared_mutex(const recursive_shared_mutex&) = delete;
  recursive_shared_mutex& operator=(const recursive_shared_mutex&) = delete;

  void lock_shared();
  // Releasing a read lock the thread does not hold is ignored.
  void unlock_shared() noexcept;
  // Throws kvn::exceptions::error "...try_set_exclusive_mode: ..." when the thread
  // holds a read lock; the mutex is then unchanged.
  void lock();
  void unlock() noexcept;

  // Whether the calling thread holds a read lock (a removal that would wait for
  // readers skips the wait when it runs inside one of them).
  bool is_locked_shared_by_this_thread() noexcept;

 private:
  friend struct recursive_shared_mutex_probe;  // tests read the state
  static constexpr DWORD no_owner = 0xFFFFFFFF;

  critical_section section_;
  std::vector<DWORD> readers_;
  DWORD owner_ = no_owner;
  LONG recursion_ = 0;
  HANDLE readers_gone_ = nullptr;  // auto-reset
  HANDLE writer_free_ = nullptr;   // manual-reset
};

// The event, request and snowball routers' name for the same lock.
using recursive_mrsw_mutex = recursive_shared_mutex;

// The read guard's release: unlocks when `owns` and clears it.
void shared_lock_release(recursive_shared_mutex* mutex, bool& owns) noexcept;

// Holds the write lock for its scope.
class recursive_write_guard {
 public:
  explicit recursive_write_guard(recursive_shared_mutex& mutex) : mutex_(&mutex) {
    mutex_->lock();
    owns_ = true;
  }
  ~recursive_write_guard() { unlock(); }
  recursive_write_guard(const recursive_write_guard&) = delete;
  recursive_write_guard& operator=(const recursive_write_guard&) = delete;
  void unlock() noexcept {
    if (owns_) mutex_->unlock();
    owns_ = false;
  }

 private:
  recursive_shared_mutex* mutex_;
  bool owns_ = false;
};

// Holds a read lock for its scope.
class recursive_read_guard {
 public:
  explicit recursive_read_guard(recursive_shared_mutex& mutex) : mutex_(&mutex) {
    mutex_->lock_shared();
    owns_ = true;
  }
  ~recursive_read_guard() { shared_lock_release(mutex_, owns_); }
  recursive_read_guard(const recursive_read_guard&) = delete;
  recursive_read_guard& operator=(const recursive_read_guard&) = delete;
  void unlock() noexcept { shared_lock_release(mutex_, owns_); }

 private:
  recursive_shared_mutex* mutex_;
  bool owns_ = false;
};

}  // namespace kvn::threading
