// New files that hold what only their maker may read (a dump of a process's memory), and
// files that no other account may open at all (a program's lock file).
#pragma once

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// While it lives, CreateFileW on the calling thread makes a new file with at most mode
// 0600 (0400 read-only) whatever the umask allows, so that no other account can open it
// between its creation and a later chmod. Scopes nest.
class private_creation {
 public:
  private_creation();
  ~private_creation();
  private_creation(const private_creation&) = delete;
  private_creation& operator=(const private_creation&) = delete;

  // Whether a scope is active on the calling thread.
  static bool active();

 private:
  bool previous_;
};

// The regular file open as `file` (CreateFileW's handle) loses group and others' access
// (mode & 0700: a file made 0644 or 0666 becomes 0600), so that no other account opens it
// again, a link it made while it could included. Only a file of the calling thread's
// account is narrowed (root's process: also one of the machine's owner, whose rights make
// its drive files). Returns ERROR_SUCCESS (also where nothing was to narrow),
// ERROR_INVALID_HANDLE for a handle of no file, ERROR_INVALID_OWNER for another
// account's file, or the system's code.
DWORD keep_file_private(HANDLE file);

}  // namespace kvn::platform::detail
