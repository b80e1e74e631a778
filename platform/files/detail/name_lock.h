// Serialises the creation and renaming of names in the machine's drives across
// its processes, so that looking for a folded match and creating the caller's
// spelling happen as one step and no second spelling can appear.
#pragma once

#include <mutex>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// Taken for a bounded time (detail/gate_file.h): error() tells a caller that must not go
// on without it. A machine whose gate file can't be opened for lack of rights goes
// without the gate (error() 0).
class name_lock {
 public:
  name_lock();
  ~name_lock();
  name_lock(const name_lock&) = delete;
  name_lock& operator=(const name_lock&) = delete;

  // ERROR_SUCCESS; ERROR_SHARING_VIOLATION when the gate was not had within the bound
  // (logged); ERROR_ACCESS_DENIED when the gate file is a link or not a regular file.
  DWORD error() const { return error_; }

 private:
  std::unique_lock<std::recursive_timed_mutex> guard_;
  bool counted_ = false;
  int held_fd_ = -1;  // the gate descriptor locked by this object
  DWORD error_ = 0;
};

}  // namespace kvn::platform::detail
