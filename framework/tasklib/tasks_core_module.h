// `kvn::tasklib::tasks_core_module`: the task library's module ("tasks_core.dll"
// in the module lifetime registry). It owns the four shared task processors and
// the shared scheduler, creates ended states for tasks, builds further
// processors and schedulers, and registers waits on the system thread pool.
// Interface version 6.
#pragma once

#include <memory>
#include <string>

#include "framework/core/module_exportable.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/universal_timeout.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib {

class ended_state_ifc;
class task_processor_ifc;
class task_processor_thread_policy_ifc;
class task_scheduler_ifc;
class wait_for_object_callback_ifc;

class tasks_core_module : public kvn::ModuleInterfaceBase, public std::enable_shared_from_this<tasks_core_module> {
 public:
  static constexpr int interface_version = 6;

  // A new ended state for a task.
  virtual std::shared_ptr<ended_state_ifc> create_ended_state() = 0;
  // The shared processors; each throws kvn::exceptions::error "Task module is
  // already closed" once the module is being destroyed.
  virtual std::shared_ptr<task_processor_ifc> get_global_task_proc() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_low_priority_task_proc() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_background_task_proc() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_managed_task_proc() = 0;
  // A new processor owned by the caller.
  virtual std::shared_ptr<task_processor_ifc> create_task_processor(
      std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name) = 0;
  // The shared scheduler; throws like the processor getters.
  virtual std::shared_ptr<task_scheduler_ifc> get_task_scheduler() = 0;
  // A new scheduler owned by the caller.
  virtual std::shared_ptr<task_scheduler_ifc> create_task_scheduler() = 0;
  // Registers a thread-pool wait on `object` that calls `context` when it is
  // signalled or `timeout` passes; the new wait handle. Throws
  // kvn::exceptions::error with the system error on failure.
  virtual HANDLE register_wait_for_single_object(HANDLE object, wait_for_object_callback_ifc* context,
                                                 kvn::threading::universal_timeout timeout, DWORD flags) = 0;
};

namespace detail {
// The module, created on first use; throws kvn::lifetime::object_already_destroyed
// once it was destroyed at exit.
std::shared_ptr<tasks_core_module> get_tasks_module();
// The module lifetime registry the module is registered with.
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace detail

}  // namespace kvn::tasklib
