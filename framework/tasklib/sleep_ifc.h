// The cancellable sleep of a task-library thread: `sleep_ifc` (sleep, wake) and
// `sleep_ifc_2` (adds a cancellable wait for several handles).
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/tasklib/versioned_ifc.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib {

class sleep_ifc : public versioned_ifc {
 public:
  static constexpr interface_id id{0x4ef2d2f64346748cULL, 0xabfc3eedcf487c89ULL};

  // Sleeps up to `milliseconds`, ending early when woken; true when the thread
  // is cancelled.
  virtual bool sleep(DWORD milliseconds) = 0;
  // Ends a running or the next sleep early.
  virtual void wake() = 0;
};

class sleep_ifc_2 : public sleep_ifc {
 public:
  static constexpr interface_id id{0x41704cdf2a24c01aULL, 0x2df9917511da1eacULL};

  // Waits for any of `handles`: the index of a signalled handle (or
  // WAIT_ABANDONED_0 + index), -1 on timeout, -2 when cancelled, -3 on failure,
  // -4 when woken without cancellation.
  virtual std::int64_t wait_any(const HANDLE* handles, std::size_t count, DWORD milliseconds) = 0;
};

}  // namespace kvn::tasklib
