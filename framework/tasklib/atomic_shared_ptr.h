// `kvn::tasklib::atomic_shared_ptr`: a shared pointer that several threads load,
// store and exchange. Every such pointer of the process (and every runnable's
// keep-alive slot) is copied under one process-wide critical section, held only
// for the copy of the pointer pair; what a replaced pointer releases is released
// after the lock.
#pragma once

#include <memory>
#include <utility>

#include "platform/sync/sync_critical_section.h"

namespace kvn::tasklib {

namespace impl::shared_ptr_atomic_lock {
// The process-wide lock (lifetime singleton of longevity 10, spin count 4000).
CRITICAL_SECTION* get_shared_ptr_atomic_mutex();

// Holds the process-wide lock for its scope.
class guard {
 public:
  guard() : section_(get_shared_ptr_atomic_mutex()) { EnterCriticalSection(section_); }
  ~guard() { LeaveCriticalSection(section_); }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;

 private:
  CRITICAL_SECTION* section_;
};
}  // namespace impl::shared_ptr_atomic_lock

template <typename T>
class atomic_shared_ptr {
 public:
  atomic_shared_ptr() = default;
  explicit atomic_shared_ptr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  atomic_shared_ptr(const atomic_shared_ptr&) = delete;
  atomic_shared_ptr& operator=(const atomic_shared_ptr&) = delete;

  std::shared_ptr<T> load() const {
    impl::shared_ptr_atomic_lock::guard lock;
    return value_;
  }
  // The previous pointer is released after the lock.
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    {
      impl::shared_ptr_atomic_lock::guard lock;
      value_.swap(value);
    }
    return value;
  }
  bool is_set() const {
    impl::shared_ptr_atomic_lock::guard lock;
    return value_ != nullptr;
  }

 private:
  std::shared_ptr<T> value_;
};

}  // namespace kvn::tasklib
