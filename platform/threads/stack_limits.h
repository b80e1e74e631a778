// GetCurrentThreadStackLimits: the lowest and highest address of the calling
// thread's stack (from the thread's attributes; the main thread's stack is the one
// the system grows, up to its size limit).
#pragma once

#include "platform/base/win_types.h"

void GetCurrentThreadStackLimits(ULONG_PTR* low_limit, ULONG_PTR* high_limit);
