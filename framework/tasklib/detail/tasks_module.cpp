/*
 * Owns the four shared task processors and the scheduler, hands them out while the module is open,
 * and turns completed thread-pool waits into ended tasks. The constructor builds everything. The
 * destructor first raises the closed flag, which makes the getters throw, then winds down the
 * scheduler and after it each processor. The factory methods and the wait registration don't look
 * at that flag. A wait registered here comes back on a pool thread in `wait_completed`, which lets
 * the context finish it and then signals the ended state of the task it returned.
 */
#include "framework/core/module_interface.h"
#include "framework/tasklib/detail/task_ended_state.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/detail/tasks_module_impl.h"
#include "framework/tasklib/detail/thread_policies.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/task_processor.h"
#include "framework/tasklib/task_scheduler.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/wait_for_object_callback_ifc.h"
#include "platform/base/errors.h"
#include "platform/threads/threadpool.h"

namespace kvn::tasklib {
namespace detail {
namespace {

constexpr const char* module_source_id = "DA0937E3";

// The thread pool's callback of every wait the module registers: the context
// completes the wait, then the task it returns is marked ended.
void wait_completed(PVOID context, BOOLEAN timer_or_wait_fired) {
  if (context == nullptr) return;
  // The system passes TRUE when the timeout elapsed and FALSE when the object was signalled. The
  // context may return no task, and then there is nothing to mark as ended.
  auto task = static_cast<wait_for_object_callback_ifc*>(context)->on_wait_completed(timer_or_wait_fired != FALSE);
  if (!task) return;
  // The pool thread lets go of the task before it says the task ended: a waiter
  // that then drops its own reference destroys the task on its own thread, not
  // here, possibly after exit processing took the singletons its destructor uses.
  std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
  // `ended` holds its own reference to the state, so the state stays usable even when this drops
  // the last reference to the task.
  task.reset();
  if (ended) ended->set_ended();
}

}  // namespace

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

std::shared_ptr<tasks_core_module> get_tasks_module() {
  return kvn::mi::ModuleWrapper<tasks_module_impl, tasks_core_module, &GetModuleLifetimeObject, 0,
                                201005>::instance();
}

// The global and managed processors get the same constants but separate policy objects and
// separate processors.
tasks_module_impl::tasks_module_impl()
    : global_processor_(make_task_processor(std::make_shared<std_priority_thread_policy>(), "global_task_proc")),
      low_priority_processor_(
          make_task_processor(std::make_shared<low_priority_thread_policy>(), "low_priority_task_proc")),
      background_processor_(
          make_task_processor(std::make_shared<background_priority_thread_policy>(), "background_task_proc")),
      managed_processor_(make_task_processor(std::make_shared<std_priority_thread_policy>(), "managed_task_proc")),
      scheduler_(make_task_scheduler()) {
  // The storage module's singleton must exist before this one so that it is
  // destroyed after it.
  acquire_performance_logger_storage_module().reset();
}

tasks_module_impl::~tasks_module_impl() {
  // Set before anything is torn down, so a getter called from here on throws instead of handing
  // out an object that is being shut down.
  closed_.exchange(true);
  try {
    // If one step throws, the scheduler's remaining steps are skipped, but the processors below
    // are still closed.
    if (scheduler_) {
      scheduler_->close();
      scheduler_->shutdown();
      scheduler_.reset();
    }
  } catch (const std::exception&) {
    report_exception(log_tag_tasks, module_source_id, 156, "kvn::tasklib::detail::tasks_module_impl::~tasks_module_impl",
                     std::current_exception());
  }
  // The list holds the addresses of the members, so `reset` empties the member itself and not a
  // copy. The try block is inside the loop: a processor that fails to stop is logged, and the next
  // one still gets its turn. The wait for the workers has no limit, so a task that doesn't return
  // holds up the destructor.
  for (auto* processor : {&global_processor_, &low_priority_processor_, &background_processor_, &managed_processor_}) {
    try {
      if (*processor) {
        (*processor)->close();
        (*processor)->shutdown();
        (*processor)->stop_threads_and_wait(kvn::threading::universal_timeout::infinite());
        processor->reset();
      }
    } catch (const std::exception&) {
      report_exception(log_tag_tasks, module_source_id, 156,
                       "kvn::tasklib::detail::tasks_module_impl::~tasks_module_impl", std::current_exception());
    }
  }
}

// Checks only at the moment of the call. A pointer handed out earlier keeps its object alive, but
// the destructor closes that object all the same.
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

// The module keeps no reference to the new processor, so its destructor doesn't stop it; closing
// it is up to the caller.
std::shared_ptr<task_processor_ifc> tasks_module_impl::create_task_processor(
    std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name) {
  return make_task_processor(std::move(policy), name);
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::get_task_scheduler() {
  check_open();
  return scheduler_;
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::create_task_scheduler() { return make_task_scheduler(); }

// `context` is passed on as a raw pointer and nothing here keeps it alive: it must outlive the
// wait and any callback still running. The caller gets the wait handle and has to unregister it;
// this method doesn't enter it in `ValidRegCallbackHandles`.
HANDLE tasks_module_impl::register_wait_for_single_object(HANDLE object, wait_for_object_callback_ifc* context,
                                                          kvn::threading::universal_timeout timeout, DWORD flags) {
  HANDLE wait = nullptr;
  // The handle is only meaningful on success; a failure becomes an exception carrying the system's
  // error code.
  if (!RegisterWaitForSingleObject(&wait, object, &wait_completed, context, timeout.to_milliseconds(), flags))
    throw kvn::exceptions::error(static_cast<int>(GetLastError()),
                                 "kvn::tasklib::detail::tasks_module_impl::register_wait_for_single_object");
  return wait;
}

}  // namespace detail
}  // namespace kvn::tasklib
