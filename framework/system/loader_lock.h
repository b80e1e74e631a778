// Releasing the loader lock taken through the ntdll loader functions
// (framework/core/ntdll_loader_functions.h).
#pragma once

#include "platform/base/win_types.h"

namespace kvn::systools {

// Does nothing for a zero cookie; otherwise LdrUnlockLoaderLock(0, cookie).
// Throws kvn::exceptions::error with the NTSTATUS and "LdrUnlockLoaderLock" when
// it fails or the function is not available.
void unlock_loader_lock(ULONG_PTR cookie);

}  // namespace kvn::systools
