// Which servers a client of this process talks to: the one rule of the pipes and RPC.
// A server's account comes from the kernel (SO_PEERCRED) at the connection, before
// anything is written to it; a server of an account the rule does not trust is taken as
// absent by the caller.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kvn::platform {

enum class server_trust {
  machine,   // root, this process's own account and the machine folder's owner
  own_only,  // root and this process's own account alone
};

// Whether a client of this process trusts a server of the account `server`: the accounts
// `scope` names, and the one account `also` that its caller names (a client of another
// account that a server reaches on purpose, say).
bool trusts_server(uid_t server, server_trust scope = server_trust::machine, std::optional<uid_t> also = std::nullopt);

}  // namespace kvn::platform
