// The global lifetime lock: one process-wide critical section, created on first
// use and destroyed by the very last exit action (longevity 0), so it outlives
// every singleton. Held only for short transitions, never while an object is
// being constructed.
#pragma once

#include "framework/core/critical_section.h"

namespace kvn::lifetime {

class global_lock {
 public:
  global_lock() : mutex_(get_global_mutex()) { mutex_.lock(); }
  ~global_lock() { mutex_.unlock(); }
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;

  static threading::critical_section& get_global_mutex();

 private:
  threading::critical_section& mutex_;
};

}  // namespace kvn::lifetime
