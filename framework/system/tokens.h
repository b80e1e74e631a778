// Processes, their tokens and accounts: opening a process and its token, the
// account behind a token, whether a token belongs to an administrator or a
// service account, and the same questions for the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/handle_wrappers.h"
#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace kvn::systools {

// The account of a token.
struct token_account {
  std::wstring user_name;
  std::wstring domain;
};

// OpenProcess with PROCESS_QUERY_INFORMATION; throws kvn::exceptions::error with
// the system code and "Unable to get handle for pid: <pid>!".
wrappers::win_handle open_process(std::uint32_t process_id);
// The process's token with TOKEN_QUERY; throws as open_process, or with
// "failed to open process token". The process handle is closed in both cases.
wrappers::win_handle open_process_token(std::uint32_t process_id);
// The token user's account name and domain; throws kvn::exceptions::error with
// the system code when the user or its names can't be read.
token_account get_token_account(HANDLE token);
// "\\<domain>\<user>" of the process's token; empty when anything fails.
std::wstring get_process_account(std::uint32_t process_id);

// Whether the token belongs to the Administrators group (S-1-5-32-544); throws
// kvn::exceptions::error with the system code when the test can't be made.
bool is_admin_member(HANDLE token);
// Whether the token's user is LocalSystem, LocalService or NetworkService.
bool is_service_account_token(HANDLE token);
bool is_service_account_sid(PSID sid);

}  // namespace kvn::systools

// The same questions for the calling thread's token, or the process token when
// the thread has none. Failures are rethrown nested in a kvn::exceptions::error
// named after the function.
bool RunningUnderAdminAccount();
bool RunningUnderServiceAccount();
