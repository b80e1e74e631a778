// Why the registry refuses a change with ERROR_ACCESS_DENIED, for the programs that
// tell their user: the refusals of every account (a predefined key or hive is never
// deleted) and those of the account that asks (registry_may_write), told apart by the
// checks the registry functions make themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// True when deleting the key at `path` (a store path; with `contents_only`,
// everything below it) would delete a predefined key: the top, MACHINE and USER, the
// hives below them (MACHINE\SOFTWARE, USER\<sid>, ...), or the keys that
// HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG stand for. As on Windows, those are
// never deleted, whoever asks (5).
bool registry_removes_predefined_key(const std::vector<std::u16string>& path, bool contents_only);

enum class registry_refusal {
  none,               // no refusal of these two kinds
  predefined_key,     // the change would delete a predefined key or hive
  not_administrator,  // a machine-wide key, and the account is not the machine's administrator
  other_users_hive,   // HKEY_USERS\<sid> of another account
};

// Why a change of the key `sub_key` below the predefined root `root` is refused with
// ERROR_ACCESS_DENIED (`deletion`: the key with everything below it is deleted), as
// the effective user asks it now. Changes nothing.
registry_refusal registry_refusal_of(HKEY root, std::wstring_view sub_key, bool deletion);

}  // namespace kvn::platform
