/*
 * Holds tasks in arrival order and lets a limited number of threads drain them. push appends a
 * task and tells the caller whether a runner is wanted; run_all_stored_tasks registers the calling
 * thread as a runner and executes tasks until it finds none. Both decide under one lock, so a
 * pushed task is either seen by an active runner or reported as needing a new one.
 */
#include "framework/tasklib/task_queue.h"

#include <algorithm>
#include <array>

#include "framework/core/exceptions.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib {

task_queue::task_queue(std::size_t max_runners) : max_runners_(max_runners) {
  // The event is manual-reset and starts signalled, as an empty queue holds nobody back.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (event == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  not_full_event_ = kvn::wrappers::basic_shared_handle(event);
}

bool task_queue::push(const std::shared_ptr<task_ifc>& task) {
  std::size_t queued;
  {
    kvn::threading::critical_section_lock guard(lock_);
    queued = tasks_.size();
  }
  if (queued > high_water) {
    // The pusher is slowed, not stopped: the task is queued whatever the wait says.
    const std::array<HANDLE, 1> handles{not_full_event_.get()};
    wait_any_cancellable(kvn::threading::universal_timeout(5000000), handles);
  }
  kvn::threading::critical_section_lock guard(lock_);
  tasks_.push_back(task);
  // A pusher that finds 1024 tasks does not wait, but its own is the 1025th and closes the event.
  // The next pusher then waits until a pop brings the count back to 1024 or the five seconds run
  // out.
  if (tasks_.size() > high_water) ResetEvent(not_full_event_.get());
  task->set_user_value(reinterpret_cast<std::uintptr_t>(this));
  return runners_.size() < max_runners_;
}

void task_queue::run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) {
  const std::uint32_t self = GetCurrentThreadId();
  {
    kvn::threading::critical_section_lock guard(lock_);
    if (runners_.size() >= max_runners_ || tasks_.empty()) return;
    runners_.push_back(self);
  }
  // The runner leaves the list also when an exception other than a standard one
  // ends the loop, so that later pushes start a new runner.
  struct leave_runners {
    task_queue& queue;
    std::uint32_t self;
    bool left = false;
    ~leave_runners() {
      if (left) return;
      kvn::threading::critical_section_lock guard(queue.lock_);
      std::erase(queue.runners_, self);
    }
  } leave{*this, self};
  for (;;) {
    std::shared_ptr<task_ifc> task;
    bool now_not_full = false;
    {
      kvn::threading::critical_section_lock guard(lock_);
      if (tasks_.empty()) {
        std::erase(runners_, self);
        leave.left = true;
        return;
      }
      const std::size_t before = tasks_.size();
      task = std::move(tasks_.front());
      tasks_.pop_front();
      now_not_full = before > high_water && tasks_.size() <= high_water;
    }
    if (now_not_full) SetEvent(not_full_event_.get());
    try {
      processor->execute(task, true);
      task.reset();
    } catch (const std::exception&) {
      // A failed task is logged and the loop goes on, so one failure does not strand the tasks
      // behind it.
      detail::write_log(5, "C6A2A036", 25, "kvn::tasklib::task_queue::run_all_stored_tasks - unexpected exception.",
                        std::current_exception());
    }
  }
}

std::shared_ptr<task_queue_ifc> make_task_queue() { return std::make_shared<task_queue>(1); }

}  // namespace kvn::tasklib
