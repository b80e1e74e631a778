/*
 * Tells waiters when a task has ended, using an atomic flag, a manual-reset event made on demand
 * and the handle of the thread that runs the task. Watching the thread as well lets a wait finish
 * when the thread dies without set_ended having been called. Each blocking wait registers a change
 * event of its own; set_running_thread signals it, and the waiter then rebuilds its handle list
 * with the new thread. The lock guards the events and the thread data.
 */
#include "framework/tasklib/detail/task_ended_state.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/core/universal_timeout.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib::detail {
namespace {

std::atomic<bool> mismatch_reported{false};

kvn::wrappers::basic_shared_handle make_event(bool signalled) {
  // Manual-reset, so one SetEvent wakes all waiters and the event stays signalled for later ones.
  HANDLE event = CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
  if (event == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  return kvn::wrappers::basic_shared_handle(event);
}

}  // namespace

// The caller must hold lock_. Without it, set_ended could run between the flag's read and the
// storing of the event, which would then stay unsignalled.
HANDLE task_ended_state::ended_event_locked() {
  if (!ended_event_) ended_event_ = make_event(ended_.load());
  return ended_event_.get();
}

void task_ended_state::set_ended() {
  ended_.exchange(true);
  kvn::threading::critical_section_lock guard(lock_);
  // A waiter that made the event before the flag was set is woken through it;
  // one that makes it later finds it signalled.
  if (ended_event_) SetEvent(ended_event_.get());
  // The thread may go on to other work, so its id and handle no longer say anything about this
  // task.
  running_thread_id_ = 0;
  running_thread_handle_.reset();
}

bool task_ended_state::is_ended() {
  // The usual case for an ended task needs neither the lock nor a system call.
  if (ended_.load()) return true;
  kvn::threading::critical_section_lock guard(lock_);
  if (ended_event_) {
    const DWORD result = WaitForSingleObject(ended_event_.get(), 0);
    if (result == WAIT_OBJECT_0) {
      // Only set_ended sets the event, after the flag.
      if (!ended_.load() && !mismatch_reported.exchange(true))
        kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "Task ended state mismatch");
      return true;
    }
    if (result != WAIT_TIMEOUT) {
      if (!mismatch_reported.exchange(true))
        kvn::exceptions::request_dump_with_value(kvn::exceptions::dump_reason_standard,
                                                 "Task ended state WaitForSingleObject failed", GetLastError());
      // A failed wait counts as ended, so a waiter does not block on an event that can't be
      // checked.
      return true;
    }
  }
  // A task whose thread died counts as ended.
  return running_thread_handle_ && WaitForSingleObject(running_thread_handle_.get(), 0) != WAIT_TIMEOUT;
}

bool task_ended_state::thread_died() {
  kvn::threading::critical_section_lock guard(lock_);
  // set_ended raises the flag before it drops the handle, so a task that ended normally is not
  // taken for a dead one in between.
  if (!running_thread_handle_ || ended_.load()) return false;
  // Signalled (the thread is gone) or failed: the task won't be marked ended.
  return WaitForSingleObject(running_thread_handle_.get(), 0) != WAIT_TIMEOUT;
}

void task_ended_state::set_running_thread(DWORD thread_id, const kvn::wrappers::basic_shared_handle& handle) {
  kvn::threading::critical_section_lock guard(lock_);
  running_thread_id_ = thread_id;
  running_thread_handle_ = handle;
  // A waiter that started while the task was queued has no thread handle in its list; without this
  // signal it would miss the thread's death.
  for (const auto& event : change_events_) SetEvent(event.get());
}

kvn::wrappers::basic_shared_handle task_ended_state::get_running_thread_handle() {
  kvn::threading::critical_section_lock guard(lock_);
  return running_thread_handle_;
}

std::shared_ptr<keep_registered> task_ended_state::AddChangeEvent(const kvn::wrappers::basic_shared_handle& event) {
  {
    kvn::threading::critical_section_lock guard(lock_);
    // Events are matched by handle value and held once, so if the same handle is registered twice,
    // the first cookie released removes it for both.
    const bool present = std::any_of(change_events_.begin(), change_events_.end(),
                                      [&](const auto& held) { return held.get() == event.get(); });
    if (!present) change_events_.push_back(event);
  }
  // The cookie holds a bare pointer to this state and must be released before the state is
  // destroyed.
  return make_reg_cookie([this, handle = event.get()] {
    kvn::threading::critical_section_lock guard(lock_);
    auto found = std::find_if(change_events_.begin(), change_events_.end(),
                              [&](const auto& held) { return held.get() == handle; });
    if (found != change_events_.end()) change_events_.erase(found);
  });
}

bool task_ended_state::wait(std::int64_t timeout) {
  // True here does not prove that the task ended; it only keeps shutdown from blocking.
  if (kvn::threading::dll_shutdown_in_progress()) return true;
  {
    kvn::threading::critical_section_lock guard(lock_);
    if (running_thread_id_ == GetCurrentThreadId()) timeout = 0;  // a task waiting for itself
  }
  if (timeout == 0 || ended_.load()) return is_ended();

  // The largest value means no limit; other timeouts are microseconds, so 5000 with 2000 spent
  // leaves 3000.
  const bool infinite = timeout == std::numeric_limits<std::int64_t>::max();
  const auto start = std::chrono::steady_clock::now();
  const auto change_event = make_event(true);
  // Registered before the first look at the running thread, so a change after that look still
  // reaches this waiter.
  auto cookie = AddChangeEvent(change_event);
  for (;;) {
    std::int64_t remaining = timeout;
    if (!infinite) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      remaining = timeout - spent;
      if (remaining <= 0) return is_ended();
    }
    // The ended event comes first because the system reports the lowest signalled index, so an end
    // wins over a thread change or exit. The third slot counts only once a thread is known.
    HANDLE objects[3] = {nullptr, change_event.get(), nullptr};
    DWORD count = 2;
    bool self = false;
    kvn::wrappers::basic_shared_handle running;  // keeps the thread handle open during the wait
    {
      kvn::threading::critical_section_lock guard(lock_);
      objects[0] = ended_event_locked();  // lives as long as this state
      if (running_thread_handle_) {
        running = running_thread_handle_;
        objects[count++] = running.get();
      }
      // Reset under the same lock as the handle's read: an earlier change is already in the list,
      // and a later one signals the event again. A reset outside the lock could wipe out the
      // signal for a thread not yet listed.
      ResetEvent(change_event.get());
      self = running_thread_id_ == GetCurrentThreadId();
    }
    // The waiter has become the task's own thread: it can't wait for itself.
    if (self) return is_ended();
    const DWORD result =
        WaitForMultipleObjects(count, objects, FALSE, kvn::threading::universal_timeout(remaining).to_milliseconds());
    if (result == WAIT_OBJECT_0) return true;
    // Back to the top, where the remaining time is worked out afresh; a finite wait that has run
    // out ends there with a last is_ended check.
    if (result == WAIT_TIMEOUT) continue;
    // Reached on a thread change, a thread's exit or a failed wait. After a mere change the task
    // is still running, and the next pass waits with the new handle.
    if (is_ended()) return true;
  }
}

}  // namespace kvn::tasklib::detail
