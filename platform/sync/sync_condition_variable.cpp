/*
 * Builds condition variables from a futex word used as a wake counter: sleepers note its value
 * while they still hold their lock, and wakers raise it before waking. Both sleep functions go
 * through sleep_on and differ only in how they let go of the lock and take it back.
 */
#include "platform/sync/sync_condition_variable.h"

#include <climits>

#include "platform/sync/detail/futex.h"
#include "platform/base/errors.h"

namespace {

using kvn::platform::detail::futex_word;

// The low half of the word counts wakes; a sleeper sleeps while it is unchanged.
futex_word& word_of(PCONDITION_VARIABLE variable) { return kvn::platform::detail::futex_word_in(&variable->Ptr); }

template <typename Release, typename Reacquire>
BOOL sleep_on(PCONDITION_VARIABLE variable, DWORD milliseconds, Release release, Reacquire reacquire) {
  futex_word& word = word_of(variable);
  // Must be read before the release. If it reads 7 and a waker makes it 8 before futex_wait
  // starts, the values differ and the thread does not sleep through that wake.
  std::uint32_t seen = word.load(std::memory_order_acquire);
  auto until = kvn::platform::detail::deadline_after_ms(milliseconds);
  release();
  bool woken = kvn::platform::detail::futex_wait(word, seen, until);
  reacquire();
  if (!woken) return kvn::platform::fail_with(ERROR_TIMEOUT, FALSE);
  // Other threads could hold the lock in the meantime, so the caller must test its condition
  // again.
  return TRUE;
}

}  // namespace

void InitializeConditionVariable(PCONDITION_VARIABLE variable) { variable->Ptr = nullptr; }

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, PCRITICAL_SECTION section, DWORD milliseconds) {
  LONG depth = section->RecursionCount;
  return sleep_on(
      variable, milliseconds,
      [&] {
        // LeaveCriticalSection frees the lock only when the count falls to 0, so a depth of 3 is
        // first cut to 1, then put back after re-entry.
        section->RecursionCount = 1;
        LeaveCriticalSection(section);
      },
      [&] {
        EnterCriticalSection(section);
        section->RecursionCount = depth;
      });
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags) {
  bool shared = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  return sleep_on(
      variable, milliseconds, [&] { shared ? ReleaseSRWLockShared(lock) : ReleaseSRWLockExclusive(lock); },
      [&] { shared ? AcquireSRWLockShared(lock) : AcquireSRWLockExclusive(lock); });
}

void WakeConditionVariable(PCONDITION_VARIABLE variable) {
  futex_word& word = word_of(variable);
  word.fetch_add(1, std::memory_order_acq_rel);
  kvn::platform::detail::futex_wake(word, 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE variable) {
  futex_word& word = word_of(variable);
  word.fetch_add(1, std::memory_order_acq_rel);
  kvn::platform::detail::futex_wake(word, INT_MAX);
}
