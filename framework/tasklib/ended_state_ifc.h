// `kvn::tasklib::ended_state_ifc`: what every wait for a task or a thread
// blocks on.
#pragma once

#include <cstdint>

#include "framework/core/handle_wrappers.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib {

class ended_state_ifc {
 public:
  virtual ~ended_state_ifc() = default;
  virtual void set_ended() = 0;
  // Waits up to `timeout` microseconds (INT64_MAX: no limit); true when ended.
  virtual bool wait(std::int64_t timeout) = 0;
  virtual bool is_ended() = 0;
  // True when the running thread ended without the state being set.
  virtual bool thread_died() = 0;
  virtual void set_running_thread(DWORD thread_id, const kvn::wrappers::basic_shared_handle& handle) = 0;
  virtual kvn::wrappers::basic_shared_handle get_running_thread_handle() = 0;
};

}  // namespace kvn::tasklib
