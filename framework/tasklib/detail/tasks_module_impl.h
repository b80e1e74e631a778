// The tasks module object behind `tasks_core_module`, owned by its module
// wrapper singleton (longevity 201005).
#pragma once

#include <atomic>
#include <memory>

#include "framework/tasklib/tasks_core_module.h"

namespace kvn::tasklib::detail {

class tasks_module_impl final : public tasks_core_module {
 public:
  // Creates the four shared processors and the scheduler.
  tasks_module_impl();
  // Closes and shuts down the scheduler, then each processor, waiting for its
  // workers; failures are logged and destruction goes on.
  ~tasks_module_impl() override;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  std::shared_ptr<ended_state_ifc> create_ended_state() override;
  std::shared_ptr<task_processor_ifc> get_global_task_proc() override;
  std::shared_ptr<task_processor_ifc> get_low_priority_task_proc() override;
  std::shared_ptr<task_processor_ifc> get_background_task_proc() override;
  std::shared_ptr<task_processor_ifc> get_managed_task_proc() override;
  std::shared_ptr<task_processor_ifc> create_task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                            const std::string& name) override;
  std::shared_ptr<task_scheduler_ifc> get_task_scheduler() override;
  std::shared_ptr<task_scheduler_ifc> create_task_scheduler() override;
  HANDLE register_wait_for_single_object(HANDLE object, wait_for_object_callback_ifc* context,
                                         kvn::threading::universal_timeout timeout, DWORD flags) override;

 private:
  // Throws "Task module is already closed" once `closed_` is set.
  void check_open() const;

  std::atomic<bool> closed_{false};
  std::shared_ptr<task_processor_ifc> global_processor_;
  std::shared_ptr<task_processor_ifc> low_priority_processor_;
  std::shared_ptr<task_processor_ifc> background_processor_;
  std::shared_ptr<task_processor_ifc> managed_processor_;
  std::shared_ptr<task_scheduler_ifc> scheduler_;
};

}  // namespace kvn::tasklib::detail
