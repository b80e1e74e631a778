// Access tokens: the process token (its user is the SID of the process's
// effective uid, as registry_users.h maps it) and thread impersonation tokens,
// with the queries of a token's user.
// Differences from Windows: only the current process's token can be opened
// (others give ERROR_NOT_SUPPORTED) and only the current thread's impersonation
// token can be opened or set; a token holds only its user, so only TokenUser is
// answered (other classes give ERROR_NOT_SUPPORTED); access masks are not checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/base/win_types.h"

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;

using PSID = void*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation,
};

namespace kvn::platform {

// The binary SID of a uid (S-1-5-18 for root, S-1-5-21-<machine>-<1000 + uid>
// otherwise).
std::vector<std::uint8_t> sid_for_uid(uid_t uid);

// A new token handle whose user is `uid`'s; what a logon of that user would
// give. Null with the last error on failure.
HANDLE create_token_for_uid(uid_t uid);

}  // namespace kvn::platform

// The current process's token (GetCurrentProcess() or a handle to the current
// process). FALSE with the last error on failure.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token);
// The current thread's impersonation token; FALSE with ERROR_NO_TOKEN when the
// thread is not impersonating.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, PHANDLE token);
// The thread impersonates a copy of the process token.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// Sets (null token: removes) the current thread's impersonation token; `thread`
// must be null or name the current thread.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Ends the current thread's impersonation.
BOOL RevertToSelf();
// TokenUser only: a TOKEN_USER followed by the SID it points to. FALSE with
// ERROR_INSUFFICIENT_BUFFER (and the size needed) when `length` is too small.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID information, DWORD length,
                         PDWORD return_length);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);
