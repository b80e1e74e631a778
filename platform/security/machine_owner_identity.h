// The account a root process acts for on a machine folder that another account owns.
// That account (the machine's administrator) may change every drive, HKLM value and
// System32 program of its machine, so what those lead a root process to, the process
// reaches with the owner's file-system identity (thread_file_identity.h), and the
// programs it starts are only those the owner can't change (process_creation.h).
#pragma once

#include <optional>
#include <string>

#include "platform/security/thread_file_identity.h"

namespace kvn::platform {

// True when this process runs as root (effective uid 0) on a machine whose folder
// another account owns (machine::owner_uid()).
bool root_on_another_accounts_machine();

// The file-system identity of the machine folder's owner: its uid, gid and groups as the
// machine recorded them when it was first used (the account database is not asked here:
// a crash handler calls this, and a lookup may load modules).
file_identity machine_owner_identity();

// What a root process on another account's machine tells about the host (in the packages
// it sends where the owner's values say) is read with the owner's identity: a host file or
// /proc entry the owner may not read, root leaves out, as the owner's own run would. For
// the scope, the calling thread takes that identity when the process is root on another
// account's machine; nothing changes otherwise (root on its own machine, any other account).
// The layer's own process and host functions keep answering with the process's rights:
// this is for what fills a package.
class host_facts_as_owner {
 public:
  host_facts_as_owner();
  host_facts_as_owner(const host_facts_as_owner&) = delete;
  host_facts_as_owner& operator=(const host_facts_as_owner&) = delete;

  // Whether the process is root on another account's machine (the rule applies).
  bool applies() const { return applies_; }
  // The owner's identity was needed and not taken: read nothing.
  bool refused() const { return refused_; }

 private:
  std::optional<thread_file_identity> identity_;
  bool applies_ = false;
  bool refused_ = false;
};

// The image path of process `pid` (/proc/<pid>/exe) when the machine folder's owner may
// read it (always, but for root on another account's machine: the owner's processes, and
// this process where the owner may open its image file for reading); otherwise nothing, and
// `seen_name` gets the name the owner sees of it (its command name, /proc/<pid>/stat).
// False with an empty name when the process is gone.
bool owner_may_see_image(unsigned pid, std::string& seen_name);

}  // namespace kvn::platform
