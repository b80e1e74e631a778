#include "platform/security/machine_owner_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/base/machine.h"

namespace kvn::platform {

bool root_on_another_accounts_machine() { return ::geteuid() == 0 && machine::current().owner_uid() != 0; }

file_identity machine_owner_identity() {
  constexpr std::uint32_t overflow_group = 65534;
  file_identity owner;
  owner.uid = machine::current().owner_uid();
  owner.gid = overflow_group;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(owner.uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return owner;
  owner.gid = found->pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
  }
  for (int i = 0; i < count; ++i) owner.groups.push_back(static_cast<std::uint32_t>(groups[static_cast<std::size_t>(i)]));
  return owner;
}

}  // namespace kvn::platform
