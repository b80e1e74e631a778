// Futex calls on 32-bit words, shared between processes when the word lives in
// shared memory: the layer's waits and locks sleep on these.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <new>
#include <span>

namespace kvn::platform::detail {

using futex_word = std::atomic<std::uint32_t>;
static_assert(sizeof(futex_word) == 4 && alignof(futex_word) == 4);
// Shared between processes: only a word whose operations take no lock in this process
// means the same to another.
static_assert(futex_word::is_always_lock_free);

// The futex word kept in the first four bytes of a pointer-sized Windows lock
// structure (SRWLOCK, CONDITION_VARIABLE, INIT_ONCE). Those structures are
// zero-initialisable plain data on Windows; the layer touches their state only
// through this word (INIT_ONCE also through atomic builtins on the whole pointer).
inline futex_word& futex_word_in(void* pointer_sized_storage) {
  return *std::launder(static_cast<futex_word*>(pointer_sized_storage));
}

// An absolute CLOCK_MONOTONIC time, or none for "no limit".
using deadline = std::optional<timespec>;

// The deadline `milliseconds` from now (none for INFINITE).
deadline deadline_after_ms(std::uint32_t milliseconds);
// True when the deadline has passed.
bool deadline_passed(const deadline& when);
// Milliseconds left until the deadline (0 when passed; UINT32_MAX for none).
std::uint32_t ms_until(const deadline& when);

// Sleeps while `word` holds `expected`, until woken or the deadline. Returns false
// only when the deadline passed.
bool futex_wait(const futex_word& word, std::uint32_t expected, const deadline& when);
// The same, telling a sleep that could not start because the word's page can't be
// read (EFAULT: a shared file cut short under the mapping) from a wake-up. A word that
// faulted is read once through the layer's repaired read before anything else, and
// never slept on again.
enum class futex_wait_result { woken, timed_out, faulted };
futex_wait_result futex_wait_checked(const futex_word& word, std::uint32_t expected, const deadline& when);
// Wakes up to `count` sleepers on the word; returns how many it woke (-1 when the
// call failed). A wake that woke nobody proves nothing of the word's waiters: one may
// be about to sleep, or stopped, or asleep on another word of a wait on several.
int futex_wake(const futex_word& word, int count);
// The number of futex_wake calls the calling thread made: for tests that count the
// wake-up system calls a sequence of calls makes.
std::uint64_t futex_wakes_for_testing();

struct futex_watch {
  const futex_word* word;
  std::uint32_t expected;
};
// Sleeps while every word holds its expected value, until one changes or is woken,
// or the deadline. At most 128 words. Returns false only when the deadline passed.
bool futex_wait_any(std::span<const futex_watch> words, const deadline& when);

// Bumps the word and wakes every sleeper: the way an object tells waiters that its
// state changed.
void notify_all(futex_word& word);
// The same for a word whose waiters raise `sleepers` before they sleep on it (and
// lower it after): with no sleeper the wake-up system call is skipped. A waiter
// that raises the count after this looked finds the word already bumped, so its
// sleep returns at once.
void notify_sleepers(futex_word& word, const futex_word& sleepers);

}  // namespace kvn::platform::detail
