/*
 * Gives callers the account name of the process's effective uid, converted from the host's account
 * database.
 */
#include "platform/security/user_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"

namespace {

// The host account of the process; its uid in digits when the account has no name.
std::wstring account_name() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null `found` when there is no such account. The name lies in the
  // local buffer, so it is converted before returning.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name)
    return kvn::platform::from_utf8(found->pw_name);
  return std::to_wstring(geteuid());
}

}  // namespace

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  using namespace kvn::platform;
  if (size == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::wstring name = account_name();
  // Counts the terminator, which c_str() supplies to the copy below: "root" needs 5.
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, name.c_str(), needed * sizeof(WCHAR));
  *size = needed;
  return TRUE;
}
