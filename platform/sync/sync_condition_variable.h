// Condition variables over critical sections and slim reader/writer locks: one
// pointer-sized word, zero when fresh (CONDITION_VARIABLE_INIT).
// Differences from Windows: a critical section held recursively is released fully
// for the sleep and re-entered to the same depth.
#pragma once

#include "platform/sync/sync_critical_section.h"
#include "platform/sync/sync_srwlock.h"
#include "platform/base/win_types.h"

struct CONDITION_VARIABLE {
  PVOID Ptr;
};
using RTL_CONDITION_VARIABLE = CONDITION_VARIABLE;
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;
inline constexpr CONDITION_VARIABLE CONDITION_VARIABLE_INIT{};
constexpr ULONG CONDITION_VARIABLE_LOCKMODE_SHARED = 0x1;

void InitializeConditionVariable(PCONDITION_VARIABLE variable);
// FALSE with ERROR_TIMEOUT when the time passed; the lock is held again either way.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, PCRITICAL_SECTION section, DWORD milliseconds);
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags);
void WakeConditionVariable(PCONDITION_VARIABLE variable);
void WakeAllConditionVariable(PCONDITION_VARIABLE variable);
