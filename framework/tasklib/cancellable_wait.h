// The current task's cancellable sleep and wait for several handles. On a
// task-library thread they end early when the thread is cancelled or woken;
// elsewhere they are the plain system calls.
#pragma once

#include <cstdint>
#include <span>

#include "framework/core/universal_timeout.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib {

// Throws canceled_exception when the current task is cancelled.
void sleep(kvn::threading::universal_timeout timeout);

// The index of a signalled handle (or WAIT_ABANDONED_0 + index for an abandoned
// mutex), -1 on timeout, -3 when the wait failed, -4 when the thread was woken
// without being cancelled. Throws canceled_exception when cancelled.
std::int64_t wait_any_cancellable(kvn::threading::universal_timeout timeout, std::span<const HANDLE> handles);

}  // namespace kvn::tasklib
