// GetProcessAffinityMask: the processors a process may run on.
// Differences from Windows: only the calling process (its pseudo handle or its own
// handle value) is answered, from sched_getaffinity; the first 64 processors count.
#pragma once

#include "platform/base/win_types.h"

// FALSE with ERROR_INVALID_PARAMETER for missing outputs, ERROR_NOT_SUPPORTED for
// another process.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask);
