// Windows terminal-services session numbers of the machine's processes.
// Differences from Windows: a process's session is fixed when it starts: the number in
// KVN_SESSION_ID of its start environment, else its Linux login (audit) session, else
// session 0 (services and daemons). Each process that uses the machine records its session
// in the machine's sessions/ folder while it lives (platform/pipes/detail/session_records.h);
// the machine's sessions are those records. The active console session is
// KVN_CONSOLE_SESSION_ID of the caller's environment, else the lowest non-zero session of
// the machine's processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// The Windows session of a process, or nullopt when no such process exists: the session
// its record on the machine gives, else the one its start facts give.
std::optional<DWORD> session_of_process(pid_t pid);

// The sessions that exist on the machine, ascending: session 0 always, and the session of
// every live process that recorded one on this machine.
std::vector<DWORD> machine_sessions();

// The session attached to the console; 0xFFFFFFFF when no user session exists.
DWORD active_console_session();

// The account that holds `session` on the machine, from the records of its live processes:
// the machine folder's owner when one of them is the owner's, else the first account
// other than root, else root; nullopt when no live process is in the session.
std::optional<uid_t> session_account(DWORD session);

}  // namespace kvn::platform

// Session of a process: FALSE with ERROR_INVALID_PARAMETER for an unknown process id.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
