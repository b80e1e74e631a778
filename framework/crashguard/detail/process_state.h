// The crash guard's process-wide state outside the handler: the crash lock that
// serializes the top-level filter and the one-shot mark of a handled crash.
#pragma once

#include "platform/sync/sync_critical_section.h"

namespace kvn::crashguard::detail {

// Initializes the crash lock; run once by the static initializer.
void InitializeProcessState();
CRITICAL_SECTION& CrashLock();

}  // namespace kvn::crashguard::detail
