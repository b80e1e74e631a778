// Byte-range locks of file handles (LockFileEx/UnlockFileEx), held as
// open-file-description locks: a range belongs to the handle that locked it,
// conflicts with every other handle in any process of the machine, and is
// released when the handle closes or its process dies. ReadFile and WriteFile
// through another handle fail with ERROR_LOCK_VIOLATION inside a locked range.
// Within one handle, as on Windows: an exclusive lock overlapping any range the
// handle already holds conflicts with it (ERROR_LOCK_VIOLATION with
// LOCKFILE_FAIL_IMMEDIATELY, else it waits until that range is unlocked or the
// handle it came through is closed, then ERROR_OPERATION_ABORTED); a shared lock
// over the handle's own exclusive range is granted and leaves it exclusive to
// everyone else until that exclusive range itself is unlocked.
// Differences from Windows: a blocking LockFileEx on an overlapped handle waits
// in the call instead of returning ERROR_IO_PENDING; an exclusive lock needs a
// file that is not read-only; ranges end below the region that share modes use
// (2^63 - 2^32).
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// The range starts at the OVERLAPPED offset. FALSE with ERROR_LOCK_VIOLATION when
// LOCKFILE_FAIL_IMMEDIATELY is given and another handle holds a conflicting lock.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);
// Releases a range locked before through this handle with the same offset and
// length (of a shared and an exclusive lock on that range, the exclusive one);
// FALSE with ERROR_NOT_LOCKED otherwise.
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);
