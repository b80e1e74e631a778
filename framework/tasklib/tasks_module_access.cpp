/*
 * Hands out the tasks module, the logger storage module and the shared objects they hold,
 * comparing interface versions before a caller uses them. The module getters go through
 * acquire_checked to a ModuleInterface handle; the object getters acquire the module first and
 * then ask it for its processor, scheduler or logger. An atomic flag local to each object getter
 * records that a check has passed, so later calls pay one atomic load instead of a version query.
 * A mismatch throws and leaves the flag clear, so the next call checks again.
 */
#include "framework/tasklib/tasks_module_access.h"

#include <atomic>

#include "framework/core/fatal.h"
#include "framework/core/module_interface.h"
#include "framework/tasklib/detail/performance_logger_provider.h"
#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/performance_logger_storage_module.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/tasks_core_module.h"

namespace kvn::tasklib {

namespace detail {
// The module is linked into the program: the name only identifies it.
struct tasks_library_descriptor {
  static constexpr const char* library_name() noexcept { return "tasks_core.dll"; }
  static void load_library() {}
};
}  // namespace detail

namespace performance_logger {
// Carries the same library name as the tasks descriptor, while the storage module keeps its own
// getter and lifetime accessor in the alias below.
struct performance_logger_storage_library_descriptor {
  static constexpr const char* library_name() noexcept { return "tasks_core.dll"; }
  static void load_library() {}
};
}  // namespace performance_logger

namespace {

using tasks_module_interface = kvn::mi::ModuleInterface<tasks_core_module, &detail::get_tasks_module,
                                                        &detail::GetModuleLifetimeObject,
                                                        detail::tasks_library_descriptor>;
using storage_module_interface =
    kvn::mi::ModuleInterface<performance_logger_storage_module,
                             &performance_logger::get_performance_logger_storage_module,
                             &performance_logger::GetModuleLifetimeObject,
                             performance_logger::performance_logger_storage_library_descriptor>;

// The module of `Handle`, checked against `version` once per process; a module
// that is gone throws kvn::exceptions::fatal with `gone_message`.
template <typename Handle, typename Module>
std::shared_ptr<Module> acquire_checked(const char* gone_message, int version) {
  Handle handle;
  // A mismatch throws out of the callback, so a module with the wrong version does not reach the
  // caller.
  auto module = handle.GetCheckedModule([version](const Module& found) {
    kvn::CheckInterfaceVersion<Module>(found, version);
  });
  // An empty pointer becomes an exception here, which lets the object getters dereference the
  // result without testing it.
  if (!module) throw kvn::exceptions::fatal(gone_message);
  return module;
}

// Checks `object` against `version` the first time `checked` is clear.
template <typename I, typename Object>
void check_once(std::atomic<bool>& checked, const Object& object, int version) {
  // Pairs with the release store below. Two threads may both find the flag clear and both check,
  // which is harmless because the check changes nothing in the flag until it has passed.
  if (checked.load(std::memory_order_acquire)) return;
  kvn::CheckInterfaceVersion<I>(object, version);
  // Reached only when the check did not throw; setting the flag earlier would let a wrong version
  // through on the next call.
  checked.store(true, std::memory_order_release);
}

}  // namespace

std::shared_ptr<tasks_core_module> acquire_tasks_module() {
  return acquire_checked<tasks_module_interface, tasks_core_module>("Tasks module already destroyed",
                                                                    tasks_core_module::interface_version);
}

std::shared_ptr<performance_logger_storage_module> acquire_performance_logger_storage_module() {
  return acquire_checked<storage_module_interface, performance_logger_storage_module>(
      "Task performance logger storage module already destroyed", performance_logger_storage_module::interface_version);
}

std::shared_ptr<task_processor_ifc> get_task_processor() {
  static std::atomic<bool> checked{false};
  auto processor = acquire_tasks_module()->get_global_task_proc();
  // A null processor is returned unchecked and leaves the flag clear, so the first real one is
  // still checked.
  if (processor) check_once<task_processor_ifc>(checked, *processor, task_processor_ifc::interface_version);
  return processor;
}

std::shared_ptr<task_scheduler_ifc> get_task_scheduler() {
  static std::atomic<bool> checked{false};
  auto scheduler = acquire_tasks_module()->get_task_scheduler();
  // Same protocol as check_once, written out so that the exception can name the scheduler's
  // dynamic type and module address.
  if (scheduler && !checked.load(std::memory_order_acquire)) {
    const int found = scheduler->GetInterfaceVersion();
    if (found != task_scheduler_ifc::interface_version)
      throw kvn::WrongIfcVersion("kvn::tasklib::task_scheduler_ifc", task_scheduler_ifc::interface_version, found,
                                 kvn::mi::detail::type_name(typeid(*scheduler)).c_str(), scheduler->GetModuleAddress());
    checked.store(true, std::memory_order_release);
  }
  return scheduler;
}

std::shared_ptr<performance_logger_ifc> detail::current_performance_logger() {
  static std::atomic<bool> checked{false};
  auto logger = acquire_performance_logger_storage_module()->get_performance_logger();
  // With no logger installed the result is null and the flag stays clear, so a logger installed
  // later is checked on its first use. The flag belongs to the process, not to the logger: a
  // replacement after a passed check is not checked.
  if (logger && !checked.load(std::memory_order_acquire)) {
    const int found = static_cast<int>(logger->GetInterfaceVersion());
    if (found != static_cast<int>(performance_logger_ifc::interface_version))
      throw kvn::WrongIfcVersion("kvn::tasklib::performance_logger_ifc",
                                 static_cast<int>(performance_logger_ifc::interface_version), found,
                                 kvn::mi::detail::type_name(typeid(*logger)).c_str(), nullptr);
    checked.store(true, std::memory_order_release);
  }
  return logger;
}

}  // namespace kvn::tasklib
