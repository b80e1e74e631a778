// The account a root process acts for on a machine folder that another account owns.
// That account (the machine's administrator) may change every drive, HKLM value and
// System32 program of its machine, so what those lead a root process to, the process
// reaches with the owner's file-system identity (thread_file_identity.h), and the
// programs it starts are only those the owner can't change (process_creation.h).
#pragma once

#include "platform/security/thread_file_identity.h"

namespace kvn::platform {

// True when this process runs as root (effective uid 0) on a machine whose folder
// another account owns (machine::owner_uid()).
bool root_on_another_accounts_machine();

// The file-system identity of the machine folder's owner: its uid, gid and groups as the
// machine recorded them when it was first used (the account database is not asked here:
// a crash handler calls this, and a lookup may load modules).
file_identity machine_owner_identity();

}  // namespace kvn::platform
