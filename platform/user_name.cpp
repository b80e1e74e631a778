/*
 * Copies the machine's user name into the caller's buffer, or reports the size needed when the
 * buffer is null or short.
 */
#include "platform/user_name.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/known_folders.h"

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  using namespace kvn::platform;
  if (size == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::wstring& name = machine_user_name();
  // Counted in characters with the terminator: a five-character name needs 6.
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, name.c_str(), needed * sizeof(WCHAR));
  *size = needed;
  return TRUE;
}
