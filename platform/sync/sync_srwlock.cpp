/*
 * Keeps a reader/writer lock in one futex word, so that taking or freeing it is a single atomic
 * step. Threads that cannot get in mark the word and sleep on it; the release that frees the lock
 * clears the mark and wakes them all to compete again. Readers test only the writer bit, so they
 * can still join while a writer sleeps. No owner is recorded, and the lock is not recursive.
 */
#include "platform/sync/sync_srwlock.h"

#include <climits>

#include "platform/sync/detail/futex.h"

namespace {

using kvn::platform::detail::futex_word;

// The low half of the word: bits 0-29 count readers, bit 30 is the writer, bit 31
// says that a thread sleeps on the word.
constexpr std::uint32_t writer_bit = 0x40000000u;
constexpr std::uint32_t sleeper_bit = 0x80000000u;
constexpr std::uint32_t reader_mask = 0x3FFFFFFFu;

futex_word& word_of(PSRWLOCK lock) {
  static_assert(sizeof(SRWLOCK) >= sizeof(futex_word));
  return kvn::platform::detail::futex_word_in(&lock->Ptr);
}

// Marks the word as slept on and sleeps while it keeps that value.
void sleep_on(futex_word& word, std::uint32_t seen) {
  if (!(seen & sleeper_bit)) {
    // A failed swap means the word may have changed, perhaps to free, so the caller looks again
    // instead of sleeping.
    if (!word.compare_exchange_strong(seen, seen | sleeper_bit, std::memory_order_relaxed)) return;
    // The wait must expect the marked value: a writer's 0x40000000 is now 0xC0000000, and waiting
    // on the old value would not sleep.
    seen |= sleeper_bit;
  }
  kvn::platform::detail::futex_wait(word, seen, std::nullopt);
}

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = nullptr; }

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  while ((seen & (writer_bit | reader_mask)) == 0) {
    if (word.compare_exchange_weak(seen, seen | writer_bit, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  while ((seen & writer_bit) == 0) {
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    if ((seen & (writer_bit | reader_mask)) == 0) {
      if (word.compare_exchange_weak(seen, seen | writer_bit, std::memory_order_acquire)) return;
      continue;
    }
    sleep_on(word, seen);
  }
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    if ((seen & writer_bit) == 0) {
      if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return;
      continue;
    }
    sleep_on(word, seen);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  // Swapping in 0 drops the writer bit and the mark together; woken threads that fail to get in
  // set the mark anew.
  std::uint32_t previous = word.exchange(0, std::memory_order_release);
  if (previous & sleeper_bit) kvn::platform::detail::futex_wake(word, INT_MAX);
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  futex_word& word = word_of(lock);
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // From 0x80000002 this gives 0x80000001 and nobody is woken; from 0x80000001 it gives
    // 0x80000000, which the next test turns into 0.
    std::uint32_t next = seen - 1;
    // The last reader clears the sleeper mark and wakes the sleepers (writers).
    if ((next & reader_mask) == 0) next &= ~sleeper_bit;
    if (word.compare_exchange_weak(seen, next, std::memory_order_release)) break;
  }
  // A successful swap leaves seen at the value before it, so this asks whether this call was the
  // last reader out.
  if ((seen & sleeper_bit) && ((seen - 1) & reader_mask) == 0) kvn::platform::detail::futex_wake(word, INT_MAX);
}
