// Critical sections: recursive in-process locks in the Windows structure, so that
// code can embed them in its own objects. OwningThread holds the owner's thread id
// (as on Windows) and RecursionCount its acquisitions.
// Differences from Windows: LockCount holds this layer's lock word (0 free, 1 held,
// 2 held with waiters), not the Windows encoding; DebugInfo and LockSemaphore stay
// null; the spin count is honoured as a number of tries before sleeping.
#pragma once

#include "platform/base/win_types.h"

struct CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using RTL_CRITICAL_SECTION = CRITICAL_SECTION;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

constexpr DWORD CRITICAL_SECTION_NO_DEBUG_INFO = 0x01000000;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Always succeeds here.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD flags);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);

namespace kvn::platform {
// True when the calling thread holds the section (the question the native
// RtlIsCriticalSectionLockedByThread answers).
bool critical_section_held_by_caller(const CRITICAL_SECTION* section);
}  // namespace kvn::platform
