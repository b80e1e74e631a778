#include "framework/core/module_interface.h"
#include "framework/tasklib/detail/task_ended_state.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/detail/tasks_module_impl.h"
#include "framework/tasklib/detail/thread_policies.h"
#include "platform/errors.h"

namespace kvn::tasklib {
namespace detail {

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

std::shared_ptr<tasks_core_module> get_tasks_module() {
  return kvn::mi::ModuleWrapper<tasks_module_impl, tasks_core_module, &GetModuleLifetimeObject, 0,
                                201005>::instance();
}

tasks_module_impl::tasks_module_impl() {}

tasks_module_impl::~tasks_module_impl() { closed_.exchange(true); }

void tasks_module_impl::check_open() const {
  if (closed_.load()) throw kvn::exceptions::error("Task module is already closed");
}

std::shared_ptr<ended_state_ifc> tasks_module_impl::create_ended_state() {
  return std::make_shared<task_ended_state>();
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_global_task_proc() {
  check_open();
  return global_processor_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_low_priority_task_proc() {
  check_open();
  return low_priority_processor_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_background_task_proc() {
  check_open();
  return background_processor_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_managed_task_proc() {
  check_open();
  return managed_processor_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::create_task_processor(
    std::shared_ptr<task_processor_thread_policy_ifc>, const std::string&) {
  throw kvn::exceptions::error(static_cast<int>(ERROR_NOT_SUPPORTED), "Task processors are not available yet");
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::get_task_scheduler() {
  check_open();
  return scheduler_;
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::create_task_scheduler() {
  throw kvn::exceptions::error(static_cast<int>(ERROR_NOT_SUPPORTED), "Task schedulers are not available yet");
}

HANDLE tasks_module_impl::register_wait_for_single_object(HANDLE, wait_for_object_callback_ifc*,
                                                          kvn::threading::universal_timeout, DWORD) {
  throw kvn::exceptions::error(static_cast<int>(ERROR_NOT_SUPPORTED), "Thread-pool waits are not available yet");
}

}  // namespace detail
}  // namespace kvn::tasklib
