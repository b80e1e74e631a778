#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::platform::detail {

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

constexpr long long kTurnNs = 100'000'000;

timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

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
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

shared_lock_outcome take_byte(const file_byte_lock& lock, const timespec& until, bool& died_inside) {
  died_inside = false;
  file_lock_words& words = *lock.words;
  for (;;) {
    // Plain loads from the watched mapping: a page cut short reads as zeros and marks
    // the cut.
    const std::uint32_t seen = words.unlocks.load(std::memory_order_acquire);
    if (lock.cut->load()) return shared_lock_outcome::damaged;
    if (set_byte_lock(lock, F_WRLCK)) {
      const std::uint32_t inside = words.inside.load(std::memory_order_acquire);
      if (lock.cut->load()) {
        set_byte_lock(lock, F_UNLCK);
        return shared_lock_outcome::damaged;
      }
      died_inside = inside != 0;
      words.inside.store(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      run_shared_section_hook();
      return shared_lock_outcome::held;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return shared_lock_outcome::failed;
    const timespec now = monotonic_now();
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

}  // namespace

shared_lock_outcome lock_file_byte(const file_byte_lock& lock, const timespec& until, bool& died_inside) {
  return take_byte(lock, until, died_inside);
}

void unlock_file_byte(const file_byte_lock& lock, bool section_done) {
  if (section_done) lock.words->inside.store(0, std::memory_order_release);
  set_byte_lock(lock, F_UNLCK);
  notify_sleepers(lock.words->unlocks, lock.words->sleepers);
}

}  // namespace kvn::platform::detail
