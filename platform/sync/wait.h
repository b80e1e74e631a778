// Waits on kernel objects: WaitForSingleObject, WaitForMultipleObjects (wait-any),
// Sleep. Built on platform/sync/waitable.h.
// Differences from Windows: wait-all fails with ERROR_NOT_SUPPORTED; there are no
// APCs, so the alertable forms never return WAIT_IO_COMPLETION.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error (ERROR_INVALID_HANDLE for an unknown handle, one
// that can't be waited on, or one closed during the wait).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// Wait-any: WAIT_OBJECT_0 + the lowest index whose object is signalled, or
// WAIT_ABANDONED_0 + index; a count of 0 or above 64 gives ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, BOOL alertable);

void Sleep(DWORD milliseconds);
// Returns 0 (no APC is ever queued).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
