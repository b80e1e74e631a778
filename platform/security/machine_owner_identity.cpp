#include "platform/security/machine_owner_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/base/machine.h"
#include "platform/processes/detail/proc_reader.h"

namespace kvn::platform {

bool root_on_another_accounts_machine() { return ::geteuid() == 0 && machine::current().owner_uid() != 0; }

host_facts_as_owner::host_facts_as_owner() {
  try {
    applies_ = root_on_another_accounts_machine();
  } catch (...) {
    // No machine this process may use: root has none of another account's.
  }
  if (!applies_) return;
  identity_.emplace(machine_owner_identity());
  refused_ = !identity_->taken();
  if (refused_) identity_.reset();
}

bool owner_may_see_image(unsigned pid, std::string& seen_name) {
  seen_name.clear();
  {
    const host_facts_as_owner as_owner;
    if (!as_owner.applies()) return true;
    if (!as_owner.refused()) {
      // The kernel lets the owner read the link of its own processes alone (the same
      // check as for the process's descriptors), and lets every thread read its own
      // process's: this process's image is seen only where the owner may read it (the
      // folders to it and the file).
      char target[PATH_MAX];
      const std::string link = "/proc/" + std::to_string(pid) + "/exe";
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length > 0 && pid != static_cast<unsigned>(::getpid())) return true;
      if (length > 0) {
        const int image = ::open(std::string(target, static_cast<std::size_t>(length)).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (image >= 0) {
          ::close(image);
          return true;
        }
      }
    }
  }
  if (const auto stat = detail::read_proc_stat(static_cast<pid_t>(pid))) seen_name = stat->comm;
  return false;
}

file_identity machine_owner_identity() {
  const machine& current = machine::current();
  file_identity owner;
  owner.uid = current.owner_uid();
  owner.gid = current.owner_gid();
  owner.groups.assign(current.owner_groups().begin(), current.owner_groups().end());
  return owner;
}

}  // namespace kvn::platform
