// `kvn::threading::critical_section`: one Windows critical section (recursive,
// in-process), usable with the standard lock guards.
#pragma once

#include "platform/sync/sync_critical_section.h"

namespace kvn::threading {

// The lower-case member names are those the standard guards call. Each successful lock() or
// try_lock() needs its own unlock() on the same thread: two entries, two exits.
class critical_section {
 public:
  critical_section() noexcept { InitializeCriticalSection(&section_); }
  // No thread may still own the section here.
  ~critical_section() { DeleteCriticalSection(&section_); }
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

  void lock() noexcept { EnterCriticalSection(&section_); }
  void unlock() noexcept { LeaveCriticalSection(&section_); }
  // Does not wait; also succeeds when the calling thread already holds the section.
  bool try_lock() noexcept { return TryEnterCriticalSection(&section_) != FALSE; }

  CRITICAL_SECTION* native() noexcept { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

// Holds a critical section for its scope.
class critical_section_lock {
 public:
  // Keeps only a reference, so the section must outlive the guard.
  explicit critical_section_lock(critical_section& section) noexcept : section_(section) { section_.lock(); }
  ~critical_section_lock() { section_.unlock(); }
  critical_section_lock(const critical_section_lock&) = delete;
  critical_section_lock& operator=(const critical_section_lock&) = delete;

 private:
  critical_section& section_;
};

}  // namespace kvn::threading
