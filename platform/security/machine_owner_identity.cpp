#include "platform/security/machine_owner_identity.h"

#include <unistd.h>

#include "platform/base/machine.h"

namespace kvn::platform {

bool root_on_another_accounts_machine() { return ::geteuid() == 0 && machine::current().owner_uid() != 0; }

file_identity machine_owner_identity() {
  const machine& current = machine::current();
  file_identity owner;
  owner.uid = current.owner_uid();
  owner.gid = current.owner_gid();
  owner.groups.assign(current.owner_groups().begin(), current.owner_groups().end());
  return owner;
}

}  // namespace kvn::platform
