#include "platform/security/machine_owner_identity.h"

#include <unistd.h>

#include "platform/base/machine.h"

namespace kvn::platform {

bool root_on_another_accounts_machine() { return ::geteuid() == 0 && machine::current().owner_uid() != 0; }

file_identity machine_owner_identity() {
  // No lookup in the account database: it may load modules, which a crash handler
  // (the crash guard's own dump writer) must not, as another thread may hold the
  // loader's lock. The overflow group gives no right beyond the owner's uid.
  constexpr std::uint32_t overflow_group = 65534;
  return file_identity{static_cast<std::uint32_t>(machine::current().owner_uid()), overflow_group, {}};
}

}  // namespace kvn::platform
