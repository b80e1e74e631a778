// The ended state of a task: a flag and a manual-reset event set when the task
// ended, and the thread that runs it, so that a waiter notices a worker that died.
// Waiters hear of a change of the running thread through events they register.
// The event exists only once somebody waits: most tasks end without a waiter,
// and for them the flag is all there is.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::tasklib::detail {

class task_ended_state final : public ended_state_ifc {
 public:
  task_ended_state() = default;

  void set_ended() override;
  bool wait(std::int64_t timeout) override;
  bool is_ended() override;
  bool thread_died() override;
  void set_running_thread(DWORD thread_id, const kvn::wrappers::basic_shared_handle& handle) override;
  kvn::wrappers::basic_shared_handle get_running_thread_handle() override;

 private:
  std::shared_ptr<keep_registered> AddChangeEvent(const kvn::wrappers::basic_shared_handle& event);
  // Under lock_: the ended event, created on first use (signalled when the state
  // has already ended). Throws kvn::exceptions::error when it can't be created.
  HANDLE ended_event_locked();

  // Created by the first wait; set_ended sets it under lock_ once it exists.
  kvn::wrappers::basic_shared_handle ended_event_;
  std::atomic<bool> ended_{false};
  kvn::threading::critical_section lock_;
  DWORD running_thread_id_ = 0;
  kvn::wrappers::basic_shared_handle running_thread_handle_;
  std::vector<kvn::wrappers::basic_shared_handle> change_events_;
};

}  // namespace kvn::tasklib::detail
