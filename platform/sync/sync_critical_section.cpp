/*
 * Implements recursive locks with a futex word, an owner id and a recursion count that the owner
 * keeps. Entering checks for ownership first, then spins, then sleeps; the outermost leave clears
 * the owner and frees the word last. The functions here attach no kernel object to a section, so
 * initialising and deleting are the same plain reset of its fields, done while no thread uses it.
 */
#include "platform/sync/sync_critical_section.h"

#include <climits>

#include "platform/sync/detail/futex.h"
#include "platform/threads/thread.h"

namespace {

using kvn::platform::detail::futex_word;

futex_word& lock_word(LPCRITICAL_SECTION section) {
  static_assert(sizeof(futex_word) == sizeof(LONG));
  return *reinterpret_cast<futex_word*>(&section->LockCount);
}

// The value may be out of date when it names another thread, but a caller finds its own id only
// while it holds the section: it alone stores that id, and it clears it before unlocking.
HANDLE owner_of(const CRITICAL_SECTION* section) { return __atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE); }

HANDLE thread_value(DWORD id) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(id)); }

bool try_lock_word(futex_word& word) {
  std::uint32_t expected = 0;
  return word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionEx(section, 0, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  return InitializeCriticalSectionEx(section, spin_count, 0);
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD) {
  section->DebugInfo = nullptr;
  section->LockCount = 0;
  section->RecursionCount = 0;
  section->OwningThread = nullptr;
  section->LockSemaphore = nullptr;
  section->SpinCount = spin_count;
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  HANDLE self = thread_value(GetCurrentThreadId());
  if (owner_of(section) == self) {
    ++section->RecursionCount;
    return;
  }
  futex_word& word = lock_word(section);
  bool locked = false;
  for (ULONG_PTR spin = section->SpinCount; spin > 0 && !locked; --spin) locked = try_lock_word(word);
  if (!locked) {
    std::uint32_t expected = 0;
    if (!word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      // 2 marks a contended lock, so that the release wakes a sleeper.
      if (expected != 2) expected = word.exchange(2, std::memory_order_acquire);
      // Example: B finds 1, swaps in 2 and sleeps; A's leave swaps in 0, sees 2 and wakes B, whose
      // exchange then returns 0 and gives it the lock. The word stays at 2 because more threads
      // may be asleep, at the cost of a possibly needless wake later.
      while (expected != 0) {
        kvn::platform::detail::futex_wait(word, 2, std::nullopt);
        expected = word.exchange(2, std::memory_order_acquire);
      }
    }
  }
  __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELEASE);
  section->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  HANDLE self = thread_value(GetCurrentThreadId());
  if (owner_of(section) == self) {
    ++section->RecursionCount;
    return TRUE;
  }
  if (!try_lock_word(lock_word(section))) return FALSE;
  __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELEASE);
  section->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount > 0) return;
  section->RecursionCount = 0;
  // Cleared while the word is still held: once it is free, a new owner may have stored its id, and
  // this store would wipe it.
  __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELEASE);
  futex_word& word = lock_word(section);
  if (word.exchange(0, std::memory_order_release) == 2) kvn::platform::detail::futex_wake(word, 1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionEx(section, 0, 0); }

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  DWORD previous = static_cast<DWORD>(section->SpinCount);
  section->SpinCount = spin_count;
  return previous;
}

namespace kvn::platform {
bool critical_section_held_by_caller(const CRITICAL_SECTION* section) {
  return owner_of(section) == thread_value(GetCurrentThreadId());
}
}  // namespace kvn::platform
