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

// The file-system identity of the machine folder's owner: its uid, the overflow group
// (65534) and no supplementary group. The account database is not asked (a crash
// handler calls this; the lookup may load modules), so a path the owner reaches only
// through a group is not reached.
file_identity machine_owner_identity();

}  // namespace kvn::platform
