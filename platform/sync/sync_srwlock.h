// Slim reader/writer locks: one pointer-sized word, zero when free (SRWLOCK_INIT),
// shared or exclusive, not recursive. Differences from Windows: no fairness between
// readers and writers is promised beyond "every release wakes the sleepers".
#pragma once

#include "platform/base/win_types.h"

struct SRWLOCK {
  PVOID Ptr;
};
using RTL_SRWLOCK = SRWLOCK;
using PSRWLOCK = SRWLOCK*;
inline constexpr SRWLOCK SRWLOCK_INIT{};

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
