// Token privileges: looking up a privilege's number by name and switching
// privileges of a token on and off with their previous state reported.
// Differences from Windows: a privilege only records its state (holding one
// grants nothing on the host); the administrator's (root's) token holds every
// privilege, other users' tokens the standard user's few; SE_PRIVILEGE_REMOVED
// is not supported; a previous state reports each changed privilege's
// attributes as SE_PRIVILEGE_ENABLED or 0.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

inline constexpr const wchar_t* SE_BACKUP_NAME = L"SeBackupPrivilege";
inline constexpr const wchar_t* SE_RESTORE_NAME = L"SeRestorePrivilege";
inline constexpr const wchar_t* SE_DEBUG_NAME = L"SeDebugPrivilege";
inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";
inline constexpr const wchar_t* SE_CHANGE_NOTIFY_NAME = L"SeChangeNotifyPrivilege";
inline constexpr const wchar_t* SE_SECURITY_NAME = L"SeSecurityPrivilege";
inline constexpr const wchar_t* SE_TCB_NAME = L"SeTcbPrivilege";

// The privilege's number in *luid (names compare without case); FALSE with
// ERROR_NO_SUCH_PRIVILEGE for an unknown name. `system_name` must be null or empty.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, PLUID luid);
// Enables or disables the listed privileges (all with `disable_all`). TRUE on
// success, with the last error ERROR_NOT_ALL_ASSIGNED when the token lacks one of
// them (the others are changed), else ERROR_SUCCESS. `previous_state` receives
// the privileges that changed; when it is too small the call changes nothing and
// fails with ERROR_INSUFFICIENT_BUFFER and the size needed in *return_length.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state, DWORD buffer_length,
                           PTOKEN_PRIVILEGES previous_state, PDWORD return_length);
