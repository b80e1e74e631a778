// Users of the machine as the registry sees them: the security identifier (SID)
// of a Linux uid, which names the user's hive HKEY_USERS\<sid> (HKEY_CURRENT_USER),
// and the rule that decides who may change which hive. Differences from Windows:
// root is the local system account S-1-5-18 and every other uid maps to
// S-1-5-21-<fixed machine domain>-<1000 + uid>; only writes are checked. The
// machine's administrators are root and the account that owns the machine folder
// (it administers its own emulated machine, as the first account of a personal
// Windows machine does); every other account is a standard user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kvn::platform {

// The SID text of a uid ("S-1-5-18" for root).
std::wstring sid_string_for_uid(uid_t uid);

// The user the registry checks changes against: the effective uid, unless a test
// has set another one for this process.
uid_t registry_effective_uid();
void set_registry_effective_uid_for_testing(std::optional<uid_t> uid);

// True when the effective user (registry_effective_uid) administers the machine this
// process uses now (machine::current()): it is root or the machine folder's owner.
// False when no machine can be had. Registry writes call it; the service manager's
// and the disk devices' administrator stays root alone, and checks of the host
// account (who may trace a process, which RPC peers a server accepts) do not call it.
bool is_machine_administrator();

// True when the effective user may change the key at this store path: the
// machine-wide hives only the machine's administrator (is_machine_administrator),
// HKEY_USERS\<sid> also its user.
bool registry_may_write(const std::vector<std::u16string>& path);

}  // namespace kvn::platform
