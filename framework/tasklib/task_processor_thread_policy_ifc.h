// `kvn::tasklib::task_processor_thread_policy_ifc`: what a task processor asks
// of its thread policy: limits, timeouts (microseconds, INT64_MAX: never) and
// thread priorities (values for SetThreadPriority). Interface version 8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/core/module_exportable.h"
#include "framework/core/universal_timeout.h"

namespace kvn::tasklib {

class task_processor_ifc;
class thread;

class task_processor_thread_policy_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 8;

  // 0: no limit.
  virtual std::size_t get_max_threads() const = 0;
  // Never called by the task library.
  virtual void reserved_hook(void* unused) = 0;
  virtual std::size_t get_min_idle_threads() const = 0;
  virtual kvn::threading::universal_timeout get_idle_timeout() const = 0;
  // How long a worker idle for `idle` sleeps before it asks for work again.
  virtual kvn::threading::universal_timeout get_idle_wait(kvn::threading::universal_timeout idle) const = 0;
  virtual void on_task_taken(task_processor_ifc* processor, thread* worker) = 0;
  // Whether an idle worker ends: `total` workers, `idle_threads` of them idle.
  virtual bool should_retire(task_processor_ifc* processor, thread* worker, kvn::threading::universal_timeout idle,
                             std::size_t total, std::size_t idle_threads) const = 0;
  // Whether another worker may start beside `total` ones.
  virtual bool may_add_thread(std::size_t total) const = 0;
  virtual int get_start_priority() const = 0;
  virtual int get_run_priority() const = 0;
  virtual int get_idle_priority() const = 0;
  // Longest wait of the next task before the watchdog reports it.
  virtual kvn::threading::universal_timeout get_task_wait_limit() const = 0;
  // Longest time without a task taken before the watchdog reports busy workers.
  virtual kvn::threading::universal_timeout get_busy_limit() const = 0;
};

}  // namespace kvn::tasklib
