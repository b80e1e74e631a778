/*
 * Refuses both signing-level calls without looking at the file handles.
 */
#include "platform/security/signing_level.h"

#include "platform/base/errors.h"

BOOL GetCachedSigningLevel(HANDLE, PULONG, PULONG signing_level, UCHAR*, PULONG, PULONG) {
  // Cleared so that a caller ignoring the failure reads 0.
  if (signing_level != nullptr) *signing_level = 0;
  return kvn::platform::fail_with(ERROR_NOT_SUPPORTED, FALSE);
}

BOOL SetCachedSigningLevel(PHANDLE, ULONG, ULONG, HANDLE) {
  return kvn::platform::fail_with(ERROR_NOT_SUPPORTED, FALSE);
}
