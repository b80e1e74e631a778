/*
 * Turns privilege names into numbers and switches those numbers on or off in a token's privilege
 * table. A caller looks up a name, puts the resulting LUID into a TOKEN_PRIVILEGES and passes it
 * with a token handle. The adjustment collects the real changes, reports their old states and only
 * then applies them, so each failure return comes before the first write to the table.
 */
#include "platform/security/privileges.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/security/detail/token_object.h"

namespace {

struct privilege_name {
  std::wstring_view name;
  DWORD number;
};

// The numbers are the indexes privilege_table uses; one above last_privilege would be found by
// name here yet count as not held there.
constexpr privilege_name privilege_names[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},
    {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
    {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},
    {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},
    {L"SeCreateSymbolicLinkPrivilege", 35},
    {L"SeDelegateSessionUserImpersonatePrivilege", 36},
};

}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, PLUID luid) {
  using namespace kvn::platform;
  if (name == nullptr || luid == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (system_name != nullptr && system_name[0] != L'\0') return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  for (const privilege_name& entry : privilege_names) {
    if (equal_folded(entry.name, name)) {
      luid->LowPart = entry.number;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return fail_with(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state, DWORD buffer_length,
                           PTOKEN_PRIVILEGES previous_state, PDWORD return_length) {
  using namespace kvn::platform;
  auto object = detail::token_from_handle(token);
  if (!object) return FALSE;
  if (!disable_all && new_state == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  detail::privilege_table& table = object->privileges();

  // The changes are worked out first, so that a previous-state buffer that is too
  // small leaves the token as it was.
  std::vector<std::pair<DWORD, bool>> changes;  // number, new state
  bool not_all_assigned = false;
  if (disable_all) {
    // Only privileges that are enabled now are listed, so those already off don't appear in the
    // previous state; new_state is not read.
    for (DWORD n = 0; n <= detail::last_privilege; ++n)
      if (table.state(n).value_or(false)) changes.emplace_back(n, false);
  } else {
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& wanted = new_state->Privileges[i];
      // Refusing in the middle of the list is harmless to the token, because the entries before
      // this one are only collected so far.
      if ((wanted.Attributes & SE_PRIVILEGE_REMOVED) != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
      const bool enable = (wanted.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      // The table knows only the low half, so a LUID with a nonzero high half counts as not held.
      const auto current = wanted.Luid.HighPart == 0 ? table.state(wanted.Luid.LowPart) : std::nullopt;
      if (!current) {
        not_all_assigned = true;
      } else if (*current != enable) {
        changes.emplace_back(wanted.Luid.LowPart, enable);
      }
    }
  }
  if (previous_state != nullptr) {
    // TOKEN_PRIVILEGES already contains one array element, so no changes need as much room as one.
    // With 4-byte DWORD and LONG that is 4 + 12 = 16 bytes; three changes need 4 + 36 = 40.
    const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                            std::max<std::size_t>(changes.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
    if (return_length != nullptr) *return_length = needed;
    if (buffer_length < needed) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
    previous_state->PrivilegeCount = static_cast<DWORD>(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      previous_state->Privileges[i].Luid = LUID{changes[i].first, 0};
      // Each recorded change is a real flip, so the old state is the opposite of the new one:
      // enabling a disabled 20 reports 0. Passing this buffer back as new_state undoes the call.
      previous_state->Privileges[i].Attributes = changes[i].second ? 0 : SE_PRIVILEGE_ENABLED;
    }
  }
  // The result of set() can be ignored, as the list contains only numbers the table reported as
  // held.
  for (const auto& [number, enable] : changes) table.set(number, enable);
  // Set on success too, because TRUE alone doesn't tell the caller whether some privileges were
  // skipped.
  SetLastError(not_all_assigned ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}
