// Windows terminal-services session numbers of the machine's processes.
// Differences from Windows: a process's session is fixed when it starts: the number in
// KVN_SESSION_ID of its start environment, else its Linux login (audit) session, else
// session 0 (services and daemons). Each process that uses the machine records its session
// in the machine's sessions/ folder while it lives (platform/pipes/detail/session_records.h);
// the machine's sessions are those records. A session belongs to the account that holds
// it: the owner of the machine folder when one of its processes is in it, else root when
// one of root's is, else the account whose record was made first; session 0 (every
// process without a login session) belongs to nobody. The owner and root are never
// refused a session and take over one another account holds (that account's records of it
// are removed); a process of another account whose session is held by another account
// is in no session: its own session calls answer ERROR_ACCESS_DENIED and it says once on
// standard error "sessions: session N is held by <user> (uid N)". The active console session is
// KVN_CONSOLE_SESSION_ID of the caller's environment, else the lowest non-zero session of
// the machine's processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// A process's session, or why it has none.
struct process_session {
  enum class kind {
    in_session,       // `session` is the process's
    no_such_process,
    held_by_another,  // another account holds `session`, the one the process names: `holder`
                      // (unknown when the account that took it over has gone)
    machine_refused,  // the caller's account may not use the machine, or its folder can't be made
  };
  kind state = kind::no_such_process;
  DWORD machine_error = 0;  // machine_refused: the error the machine's calls answer
  DWORD session = 0;
  std::optional<uid_t> holder;
};

// The session of a process: the one its live record on the machine gives, else (a process
// that keeps none) the one its start facts give, when its account holds that session or
// is the owner's or root's. Another account's process without a record is in its session
// only for a caller of its own account, and only while nobody holds that session.
process_session session_state_of_process(pid_t pid);

// The Windows session of a process when it is in one (session_state_of_process), else nullopt.
std::optional<DWORD> session_of_process(pid_t pid);

// The sessions that exist on the machine, ascending: session 0 always, and the session of
// every live process that recorded one on this machine.
std::vector<DWORD> machine_sessions();

// The session attached to the console; 0xFFFFFFFF when no user session exists.
DWORD active_console_session();

// The account whose clients serve `session` on the machine: the account that holds it
// (the owner, else root, else the account that registered it first); nullopt when no
// live process is in the session, and for session 0, which belongs to nobody: its client
// is whichever process serves the client's name (session_zero_rank).
std::optional<uid_t> session_account(DWORD session);

// The rank of `account` in session 0, which belongs to nobody: 2 for the machine folder's
// owner, 1 for root, 0 for any other account. A server of a rank above 0 reaches a
// session-0 client of any account, and a client takes session 0's name over from a
// client of a lower rank. 0 for every account where this process's account may not use
// the machine.
int session_zero_rank(uid_t account);

}  // namespace kvn::platform

// Session of a process: FALSE with ERROR_INVALID_PARAMETER for an unknown process id, with
// ERROR_ACCESS_DENIED for a process whose session another account holds (said once on
// standard error for the caller's own process) or a caller the machine refuses.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
