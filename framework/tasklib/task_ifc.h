// `kvn::tasklib::task_ifc`: the exported interface through which every task is
// handed around (shared_ptr<task_ifc>), queued, run once, bound to a processor
// and waited for. Interface version 6.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class cancellation_ifc;
class ended_state_ifc;
class task_container_low_level_ifc;
class task_processor_ifc;

// Accumulated cost of a runnable's runs.
struct run_statistics {
  std::uint64_t runs = 0;
  std::uint64_t kernel_time = 0;  // 100 ns units
  std::uint64_t user_time = 0;    // 100 ns units
  std::uint64_t elapsed = 0;      // nanoseconds of the steady clock
};

// One point of a run: steady-clock nanoseconds and the thread's kernel and user
// times as GetThreadTimes gives them (100 ns units).
struct statistics_sample {
  std::uint64_t steady_ns = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
};

class task_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 6;

  int GetInterfaceVersion() const noexcept override { return interface_version; }

  virtual std::string get_name() = 0;
  virtual void set_name(const std::string& name) = 0;
  // The load address of the module that created the task.
  virtual const void* get_module_base() = 0;
  // Empty when the task was added to no container or the container is gone.
  virtual std::shared_ptr<task_container_low_level_ifc> get_container() = 0;
  // Runs the task once; later calls return at once. With `signal_ended` false the
  // caller sets the ended state afterwards.
  virtual void run(bool signal_ended) = 0;
  // Binds the task to `processor`; throws task_is_already_submitted when it is
  // bound to another one (the same one again is accepted).
  virtual void set_processor(const std::shared_ptr<task_processor_ifc>& processor) = 0;
  virtual std::shared_ptr<task_processor_ifc> get_processor() = 0;
  // The bound processor; the task is unbound afterwards.
  virtual std::shared_ptr<task_processor_ifc> take_processor() = 0;
  virtual std::shared_ptr<ended_state_ifc> get_ended_state() = 0;
  // True the first time only: whoever gets true runs the task (a worker taking it
  // from the queue, or an inline run), never both.
  virtual bool mark_once() = 0;
  virtual void set_user_value(std::uintptr_t value) = 0;
  // Adds one run and the differences between the two samples.
  virtual void add_statistics(const statistics_sample& start, const statistics_sample& end) = 0;
  virtual void set_statistics(const run_statistics& statistics) = 0;
  virtual run_statistics get_statistics() = 0;
};

// The cancellation interface of a task (every task is a cancellation scope);
// null for an object that is none.
cancellation_ifc* get_cancellation(task_ifc& task) noexcept;

}  // namespace kvn::tasklib
