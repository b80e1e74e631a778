#include "platform/base/server_trust.h"

#include <unistd.h>

#include "platform/base/machine.h"

namespace kvn::platform {

bool trusts_server(uid_t server, server_trust scope, std::optional<uid_t> also) {
  if (server == 0 || server == ::geteuid() || (also && server == *also)) return true;
  // The owner recorded when the process took the machine.
  return scope == server_trust::machine && server == machine::current().owner_uid();
}

}  // namespace kvn::platform
