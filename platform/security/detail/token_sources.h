// Where tokens come from besides the calling process: the shared privilege table
// of the process token, and the tokens of other processes of the host.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/base/win_types.h"
#include "platform/security/detail/token_object.h"

namespace kvn::platform::detail {

// The privilege table every handle to the process token of `uid` shares.
std::shared_ptr<privilege_table> process_privileges(uid_t uid);

// The primary token of another process (a process handle): its user is the
// process's effective uid from /proc. Null with the last error set:
// ERROR_INVALID_HANDLE for a handle that is not a process, ERROR_ACCESS_DENIED
// for another account's process unless the caller is root, or the process gone.
std::shared_ptr<token_object> other_process_token(HANDLE process);

// The effective uid of a host process from /proc/<pid>/status; false when the
// process can't be read.
bool effective_uid_of(pid_t pid, uid_t& uid);

}  // namespace kvn::platform::detail
