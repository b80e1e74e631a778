/*
 * Locks one byte of a file and tells the next holder whether the last one ended inside its
 * section. Taking the byte comes first, then `inside` is set to 1; unlocking clears it before the
 * byte is released. The kernel drops a dead process's lock but leaves the mark, which is how the
 * death shows. Waiters sleep on the shared `unlocks` word, or go through `line` where the lock has
 * one.
 */
#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/detail/fair_lock.h"

namespace kvn::platform::detail {

// Gives 0 or an error number: posix_fallocate returns its error and doesn't set errno. It refuses
// a length of 0, which counts as done here.
int reserve_blocks(int fd, off_t offset, off_t length) {
  if (length <= 0) return 0;
  int rc;
  do rc = ::posix_fallocate(fd, offset, length);
  while (rc == EINTR);
  return rc;
}

bool own_private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

std::atomic<void (*)()> section_hook{nullptr};

// The longest single sleep: a holder that dies frees the byte without waking anyone, so waiters
// must try again by themselves.
constexpr long long kTurnNs = 100'000'000;

timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Never waits. The lock belongs to the open file description, so threads sharing `fd` don't
// exclude each other by it.
bool set_byte_lock(const file_byte_lock& lock, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = lock.byte;
  range.l_len = 1;
  return ::fcntl(lock.fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

void set_shared_section_hook_for_testing(void (*hook)()) { section_hook.store(hook); }

void run_shared_section_hook() {
  if (auto* hook = section_hook.load(std::memory_order_relaxed)) hook();
}

namespace {

timespec after_ns(const timespec& from, long long ns) {
  timespec t = from;
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  // One carry is enough, as both parts are below a second: 10.95 s plus 100 ms gives 1,050,000,000
  // ns, hence 11.05 s.
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

// Whether the section's holder ended inside it, once the byte is held: the words are
// read through the watched mapping, so a page cut short reads as zeros and is damage.
shared_lock_outcome enter_section(const file_byte_lock& lock, bool& died_inside) {
  const std::uint32_t inside = lock.words->inside.load(std::memory_order_acquire);
  if (lock.cut->load()) return shared_lock_outcome::damaged;
  died_inside = inside != 0;
  // Set before the section's first write, with the fence keeping that order, so that a death from
  // here on leaves 1 behind.
  lock.words->inside.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  run_shared_section_hook();
  return shared_lock_outcome::held;
}

shared_lock_outcome take_byte(const file_byte_lock& lock, const timespec& until, bool& died_inside) {
  died_inside = false;
  file_lock_words& words = *lock.words;
  // `unlocks` is read before the try: if it changes between a failed try and the sleep, the wait
  // returns at once and no wake is missed.
  for (;;) {
    // Plain loads from the watched mapping: a page cut short reads as zeros and marks
    // the cut.
    const std::uint32_t seen = words.unlocks.load(std::memory_order_acquire);
    if (lock.cut->load()) return shared_lock_outcome::damaged;
    if (set_byte_lock(lock, F_WRLCK)) {
      const shared_lock_outcome entered = enter_section(lock, died_inside);
      if (entered != shared_lock_outcome::held) set_byte_lock(lock, F_UNLCK);
      return entered;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return shared_lock_outcome::failed;
    const timespec now = monotonic_now();
    // Looked at only after a failed try, so a deadline already past still gets one attempt.
    if (!before(now, until)) return shared_lock_outcome::timed_out;
    timespec turn = after_ns(now, kTurnNs);
    if (before(until, turn)) turn = until;
    words.sleepers.fetch_add(1);
    if (lock.cut->load()) return shared_lock_outcome::damaged;
    const futex_wait_result slept = futex_wait_checked(words.unlocks, seen, turn);
    words.sleepers.fetch_sub(1);
    if (slept == futex_wait_result::faulted) {
      // The kernel could not read the word: its page was cut. Read through the
      // repaired read (the fault handler puts zeros there and marks the cut).
      (void)words.unlocks.load();
      return shared_lock_outcome::damaged;
    }
  }
}

gate_clock::time_point steady_of(const timespec& at) {
  return gate_clock::time_point(std::chrono::duration_cast<gate_clock::duration>(
      std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

shared_lock_outcome take_in_line(const file_byte_lock& lock, const timespec& until, bool& died_inside) {
  died_inside = false;
  bool cut = false;
  const auto try_take = [&] {
    if (lock.cut->load()) {
      cut = true;
      errno = ECANCELED;
      return false;
    }
    return set_byte_lock(lock, F_WRLCK);
  };
  // `cut` is asked before errno, so a cut page is reported as damage whatever errno the line
  // leaves.
  if (!lock.line->take(try_take, steady_of(until), 0, false, [&] { set_byte_lock(lock, F_UNLCK); })) {
    if (cut) return shared_lock_outcome::damaged;
    return errno == ETIMEDOUT ? shared_lock_outcome::timed_out : shared_lock_outcome::failed;
  }
  const shared_lock_outcome entered = enter_section(lock, died_inside);
  if (entered != shared_lock_outcome::held) {
    set_byte_lock(lock, F_UNLCK);
    lock.line->handed_back();
  }
  return entered;
}

}  // namespace

shared_lock_outcome lock_file_byte(const file_byte_lock& lock, const timespec& until, bool& died_inside) {
  return lock.line != nullptr ? take_in_line(lock, until, died_inside) : take_byte(lock, until, died_inside);
}

// With `section_done` false the mark stays 1 and the next holder sees `died_inside`. Clearing it
// after the release could wipe the next holder's own mark; waking before the release would send
// sleepers to a byte still held.
void unlock_file_byte(const file_byte_lock& lock, bool section_done) {
  if (section_done) lock.words->inside.store(0, std::memory_order_release);
  set_byte_lock(lock, F_UNLCK);
  if (lock.line != nullptr) lock.line->handed_back();
  notify_sleepers(lock.words->unlocks, lock.words->sleepers);
}

}  // namespace kvn::platform::detail
