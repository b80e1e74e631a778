// How code reaches the task library: the tasks core module (the shared
// processors, the scheduler, the ended-state factory and pool waits), the
// default task processor, the shared scheduler and the performance logger
// storage module. Every getter checks the object's interface version the first
// time in the process.
#pragma once

#include <memory>

namespace kvn::tasklib {

class tasks_core_module;
class task_processor_ifc;
class task_scheduler_ifc;
class performance_logger_storage_module;

// The tasks module. Throws kvn::exceptions::fatal "Tasks module already
// destroyed" after its destruction at exit, a stored acquisition failure, or
// kvn::WrongIfcVersion when its version is not 6.
std::shared_ptr<tasks_core_module> acquire_tasks_module();

// "global_task_proc". Throws what acquire_tasks_module throws, the module's
// "Task module is already closed", or kvn::WrongIfcVersion for a version other
// than 4.
std::shared_ptr<task_processor_ifc> get_task_processor();

// The shared scheduler; as get_task_processor, with version 9.
std::shared_ptr<task_scheduler_ifc> get_task_scheduler();

// The performance logger storage module. Throws kvn::exceptions::fatal "Task
// performance logger storage module already destroyed", or
// kvn::WrongIfcVersion when its version is not 3.
std::shared_ptr<performance_logger_storage_module> acquire_performance_logger_storage_module();

}  // namespace kvn::tasklib
