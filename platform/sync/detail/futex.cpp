/*
 * Puts threads to sleep on 32-bit words and wakes them through raw Linux futex calls. Timeouts
 * become absolute CLOCK_MONOTONIC times once, so a caller that loops over several sleeps keeps the
 * same limit. A true result from a wait means only "look again": the caller reads its state afresh
 * and sleeps again if need be. Notifiers change the word before waking, which is what keeps a
 * waiter about to sleep from missing the change.
 */
#include "platform/sync/detail/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kvn::platform::detail {

namespace {

constexpr long nanos_per_second = 1000000000L;

timespec now_monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::uint32_t* address_of(const futex_word& word) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

}  // namespace

deadline deadline_after_ms(std::uint32_t milliseconds) {
  if (milliseconds == 0xFFFFFFFFu) return std::nullopt;
  timespec when = now_monotonic();
  when.tv_sec += milliseconds / 1000;
  when.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Keeps tv_nsec below one second, as the kernel requires: 1250 ms from 10.9 s gives 11 s and
  // 1150000000 ns, carried to 12.15 s.
  if (when.tv_nsec >= nanos_per_second) {
    when.tv_sec += 1;
    when.tv_nsec -= nanos_per_second;
  }
  return when;
}

bool deadline_passed(const deadline& when) { return when && !before(now_monotonic(), *when); }

std::uint32_t ms_until(const deadline& when) {
  if (!when) return 0xFFFFFFFFu;
  timespec now = now_monotonic();
  if (!before(now, *when)) return 0;
  // Rounds up, so a wait of the returned length doesn't end early: 1200000 ns left gives 2 ms, not
  // 1.
  long long ms = (static_cast<long long>(when->tv_sec - now.tv_sec) * nanos_per_second + (when->tv_nsec - now.tv_nsec) +
                  999999) /
                 1000000;
  // A finite deadline stops one short of 0xFFFFFFFF, which means no limit.
  return ms >= 0xFFFFFFFFLL ? 0xFFFFFFFEu : static_cast<std::uint32_t>(ms);
}

futex_wait_result futex_wait_checked(const futex_word& word, std::uint32_t expected, const deadline& when) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
  const timespec* timeout = when ? &*when : nullptr;
  // Without FUTEX_PRIVATE_FLAG the word also matches sleepers in other processes. A word that no
  // longer holds `expected` (EAGAIN) or a signal (EINTR) ends up as woken below.
  long rc = syscall(SYS_futex, address_of(word), FUTEX_WAIT_BITSET, expected, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (rc == -1 && errno == ETIMEDOUT) return futex_wait_result::timed_out;
  if (rc == -1 && errno == EFAULT) return futex_wait_result::faulted;
  return futex_wait_result::woken;
}

bool futex_wait(const futex_word& word, std::uint32_t expected, const deadline& when) {
  return futex_wait_checked(word, expected, when) != futex_wait_result::timed_out;
}

namespace {
thread_local std::uint64_t wakes_made = 0;
}  // namespace

int futex_wake(const futex_word& word, int count) {
  ++wakes_made;
  return static_cast<int>(syscall(SYS_futex, address_of(word), FUTEX_WAKE, count, nullptr, nullptr, 0));
}

std::uint64_t futex_wakes_for_testing() { return wakes_made; }

bool futex_wait_any(std::span<const futex_watch> words, const deadline& when) {
  if (words.empty()) {
    if (!when) std::abort();  // an endless sleep on nothing is a caller bug
    while (!deadline_passed(when)) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &*when, nullptr);
    return false;
  }
  if (words.size() == 1) return futex_wait(*words[0].word, words[0].expected, when);
  futex_waitv entries[FUTEX_WAITV_MAX] = {};
  std::size_t count = words.size() < FUTEX_WAITV_MAX ? words.size() : FUTEX_WAITV_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].val = words[i].expected;
    entries[i].uaddr = reinterpret_cast<std::uintptr_t>(address_of(*words[i].word));
    entries[i].flags = FUTEX_32;
  }
  static std::atomic<bool> waitv_missing{false};
  if (!waitv_missing.load(std::memory_order_relaxed)) {
    const timespec* timeout = when ? &*when : nullptr;
    long rc = syscall(SYS_futex_waitv, entries, count, 0, timeout, CLOCK_MONOTONIC);
    if (rc == -1 && errno == ETIMEDOUT) return false;
    if (rc != -1 || errno != ENOSYS) return true;
    // Remembered for the whole process, so later waits skip the failing call.
    waitv_missing.store(true, std::memory_order_relaxed);
  }
  // A kernel without vectored waits (before 5.16): sleep on the first word in short
  // slices and let the caller look at every state again after each.
  deadline slice = deadline_after_ms(5);
  bool slice_first = !when || before(*slice, *when);
  // An expired slice returns true so the caller rechecks the other words; with 3 ms left the real
  // deadline is used and its expiry returns false.
  if (!futex_wait(*words[0].word, words[0].expected, slice_first ? slice : when)) return slice_first;
  return true;
}

void notify_all(futex_word& word) {
  // Bumped before the wake: a waiter still holding the old value fails the kernel's comparison
  // instead of sleeping through the change.
  word.fetch_add(1, std::memory_order_acq_rel);
  futex_wake(word, INT_MAX);
}

void notify_sleepers(futex_word& word, const futex_word& sleepers) {
  word.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(word, INT_MAX);
}

}  // namespace kvn::platform::detail
