// Users of the machine as the registry sees them: the security identifier (SID)
// of a Linux uid, which names the user's hive HKEY_USERS\<sid> (HKEY_CURRENT_USER),
// and the rule that decides who may change which hive. Differences from Windows:
// root is the local system account S-1-5-18 and every other uid maps to
// S-1-5-21-<fixed machine domain>-<1000 + uid>; only writes are checked.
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

// True when the effective user may change the key at this store path: the
// machine-wide hives only the administrator (uid 0), HKEY_USERS\<sid> also its user.
bool registry_may_write(const std::vector<std::u16string>& path);

}  // namespace kvn::platform
