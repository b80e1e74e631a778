// Whom a client binding reaches and who holds an endpoint: the accounts of the local
// RPC runtime's peers, from the connected socket (SO_PEERCRED). Every client binding
// reaches only a server running as root, as the machine folder's owner or as the
// calling process's own account; any other server is treated as absent
// (RPC_S_SERVER_UNAVAILABLE, one log line naming the endpoint and the server's account)
// and nothing is written to it. Windows offers none of these functions.
#pragma once

#include <string>

#include "platform/rpc/rpc.h"

namespace kvn::platform::rpc {

// Narrows the binding further: from now on it reaches only a server of the calling
// process's own account or of root (a root process: root's alone); a connection it
// holds to any other is closed. RPC_S_INVALID_BINDING for a handle that is not a
// client binding.
RPC_STATUS binding_require_own_server(RPC_BINDING_HANDLE binding);

// The account that holds the endpoint `endpoint` of this machine: the server listening
// there (SO_PEERCRED of a connection made and closed again, nothing written), else the
// process holding the endpoint's lock (platform/base/lock_holder.h), never the lock
// file's owner. RPC_S_OK with *uid and *account ("<name> (uid N)", the number where the
// account has no name); a held lock whose holder is not known gives *uid (DWORD)-1 and
// *account saying so ("a holder that is unknown", "process N, which has ended");
// RPC_S_SERVER_UNAVAILABLE when nothing holds the name, RPC_S_ACCESS_DENIED where this
// account may not use the machine.
RPC_STATUS endpoint_holder(const wchar_t* endpoint, DWORD* uid, std::string* account);

}  // namespace kvn::platform::rpc
