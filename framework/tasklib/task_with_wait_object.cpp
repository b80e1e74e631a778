/*
 * Settles the race between a wait's completion and its cancellation through one field, which goes
 * under wait_lock_ from this object's address to the pool's handle to null. Both sides call
 * unregister(), and the one that takes a non-null value gets true and runs the task. On the pool
 * thread record_completion() must come first, because the thread id it stores decides how
 * unregister() releases the wait.
 */
#include "framework/tasklib/task_with_wait_object.h"

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/tasklib/detail/valid_reg_callback_handles.h"
#include "framework/tasklib/tasks_core_module.h"
#include "framework/tasklib/tasks_module_access.h"
#include "platform/base/errors.h"
#include "platform/threads/thread.h"
#include "platform/threads/threadpool.h"

namespace kvn::tasklib::detail {
namespace {
std::atomic<bool> corruption_reported{false};
std::atomic<wait_object_registration::take_hook> take_hook_of_tests{nullptr};
}  // namespace

void wait_object_registration::set_take_hook(take_hook hook) noexcept { take_hook_of_tests.store(hook); }

void wait_object_registration::register_wait(HANDLE object, kvn::threading::universal_timeout timeout,
                                             wait_for_object_callback_ifc* callback) {
  kvn::threading::critical_section_lock guard(wait_lock_);
  // A cancellation that came first has left null here, so no wait is started.
  if (wait_handle_ != reinterpret_cast<HANDLE>(this)) return;
  // The lock stays held across this call, so a completion that fires at once blocks in
  // unregister() until the handle is stored.
  HANDLE handle = acquire_tasks_module()->register_wait_for_single_object(object, callback, timeout, WT_EXECUTEONLYONCE);
  if (handle == nullptr)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()),
                                 "kvn::tasklib::detail::task_with_wait_object_base<void>::Register");
  ValidRegCallbackHandles::instance().add(handle);
  wait_handle_ = handle;
}

bool wait_object_registration::unregister() {
  const take_hook hook = take_hook_of_tests.load();
  const bool completion = hook != nullptr && callback_thread_id_.load() == GetCurrentThreadId();
  if (hook != nullptr) hook(take_step::before, completion, false);
  HANDLE taken;
  {
    kvn::threading::critical_section_lock guard(wait_lock_);
    if (guard_ != guard_value && !corruption_reported.exchange(true))
      kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "register_wait_for_object_corrupted");
    taken = wait_handle_;
    wait_handle_ = nullptr;
  }
  if (hook != nullptr) hook(take_step::after, completion, taken != nullptr);
  if (taken == nullptr) return false;
  // Taken before registration: there is no pool handle to release, yet the caller has won.
  if (taken == reinterpret_cast<HANDLE>(this)) return true;
  // Late in exit the registry may be gone: the handle is then unregistered
  // without the check.
  ValidRegCallbackHandles* registry = ValidRegCallbackHandles::find();
  if (registry == nullptr || registry->remove(taken)) {
    // Inside the completion itself nothing may wait for the completion.
    const bool inside_completion = callback_thread_id_.load() == GetCurrentThreadId();
    // Called outside wait_lock_, since a completion being waited for may need that lock to find
    // the handle gone.
    UnregisterWaitEx(taken, inside_completion ? nullptr : INVALID_HANDLE_VALUE);
  }
  return true;
}

void wait_object_registration::record_completion(bool timed_out) noexcept {
  timed_out_.store(timed_out);
  callback_thread_id_.store(GetCurrentThreadId());
}

}  // namespace kvn::tasklib::detail
