// The file a dump is written to. A dump holds a process's memory, which is as private
// as the process's account: root's own dumps (a root process dumping itself or another
// root process, the dump service writing for a root caller) stay root's, also in a
// folder that another account owns, which may be the machine owner's drive.
#pragma once

#include "platform/base/win_types.h"

namespace kvn::platform {

// Creates the dump file `path` for writing, as CreateFileW(path, access, share, nullptr,
// disposition, flags, nullptr) does, except on a thread whose file-system uid is 0: there
// the dump's folder is reached with the file-system identity of the machine folder's
// owner (what the owner's links and settings lead to, root reaches only where the owner
// could go) and the file is then made in that folder's descriptor with the thread's own
// identity: always a new file (a name that someone made first is never truncated or
// written into: ERROR_FILE_EXISTS; a link at the name included), mode 0600. The owner may
// delete it from its folder, not read it. `disposition` does not count there.
// ERROR_ACCESS_DENIED when the owner's identity can't be taken or the folder is outside
// the machine's drives.
HANDLE create_dump_file(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// Closes `file` and removes the dump file `path` that create_dump_file made it for (a
// failed dump). On a thread whose file-system uid is 0 the name is removed only while it
// is still that file, its folder reached as create_dump_file reached it; elsewhere with
// DeleteFileW(path) once the handle is closed.
BOOL discard_dump_file(HANDLE file, LPCWSTR path);

}  // namespace kvn::platform
