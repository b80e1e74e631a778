/*
 * Hands a loader-lock cookie back to ntdll through a function pointer that may be null, and turns
 * a missing function or a failure status into an exception.
 */
#include "framework/system/loader_lock.h"

#include "framework/core/exceptions.h"
#include "framework/core/ntdll_loader_functions.h"
#include "platform/base/ntstatus.h"

namespace kvn::systools {

void unlock_loader_lock(ULONG_PTR cookie) {
  if (cookie == 0) return;
  const auto unlock = ntdll_loader_functions::ldr_unlock_loader_lock;
  const NTSTATUS status = unlock != nullptr ? unlock(0, cookie) : STATUS_NOT_SUPPORTED;
  if (status != 0) throw exceptions::error(static_cast<int>(status), "LdrUnlockLoaderLock");
}

}  // namespace kvn::systools
