// SIDs built from their parts, the account a SID names, impersonation copies of
// tokens and the test whether a token belongs to a group.
// Differences from Windows: the machine knows the well-known accounts (local
// system, local service, network service), the built-in groups Administrators and
// Users, Everyone, and one account per host uid; only root belongs to
// Administrators; every token belongs to Everyone and Users. Other SIDs have no
// name (ERROR_NONE_MAPPED) and no members.
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/token.h"

constexpr DWORD ERROR_NO_IMPERSONATION_TOKEN = 1309;
constexpr DWORD ERROR_NONE_MAPPED = 1332;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
};
using PSID_NAME_USE = SID_NAME_USE*;

// A new SID of `count` (1 to 8) sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
// Frees a SID of AllocateAndInitializeSid; returns null.
PVOID FreeSid(PSID sid);
// The account name and domain of a SID. Sizes are in characters with the
// terminator; too small buffers fail with ERROR_INSUFFICIENT_BUFFER and the sizes
// needed. `system_name` must be null or empty.
BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, LPDWORD name_size, LPWSTR domain,
                       LPDWORD domain_size, PSID_NAME_USE use);
// An impersonation token of the same user with a copy of the privileges.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicate);
// Whether the token's user is or belongs to `sid`. `token` must be an
// impersonation token (ERROR_NO_IMPERSONATION_TOKEN otherwise); null means the
// calling thread's token, or its process token when it is not impersonating.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);
