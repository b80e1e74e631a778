// Serialises the creation and renaming of names in the machine's drives across
// its processes, so that looking for a folded match and creating the caller's
// spelling happen as one step and no second spelling can appear.
#pragma once

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

class fair_line;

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
  bool counted_ = false;   // this object is one of the thread's nested holds
  bool outermost_ = false; // it took the process's line
  int held_fd_ = -1;  // the gate descriptor locked by this object
  fair_line* line_ = nullptr;  // the gate's line (fair_lock.h) it was taken through
  DWORD error_ = 0;
};

}  // namespace kvn::platform::detail
