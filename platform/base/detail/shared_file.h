// Files of the machine folder that processes map and share (the byte-range lock
// table, named objects' records and data, a pipe's free-instance word, the
// registry's store.sync): what every user of one needs, so that a full disk is an
// error instead of a fault at the first touch, a file another account made is not
// taken for one's own, and a lock between processes keeps nothing in the file that
// the file's writer could turn against its users.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/sync/detail/futex.h"

namespace kvn::platform::detail {

class fair_line;

// Reserves the blocks of bytes [offset, offset + length) of `fd`: a store into a
// shared mapping of a file with no blocks behind it raises SIGBUS when the file
// system is full. Nothing happens where the blocks are there already (and a file
// with holes is filled in). 0 or an errno (ENOSPC, EDQUOT, EIO...).
int reserve_blocks(int fd, off_t offset, off_t length);

// Whether the file `st` describes is this process's account's own as the layer makes
// its private shared files: its owner is the effective uid, and neither group nor others
// may write it (a file another account may write it may also link elsewhere).
bool own_private_file(const struct stat& st);

// The plain words of a lock between processes, kept in the shared file beside what
// the lock guards. The lock itself is the kernel's: an open-file-description write
// lock on one byte of the file (fcntl F_OFD_SETLK), which the kernel keeps apart
// from the file's bytes and frees when the holder's description closes or its
// process ends, in whatever pid namespace. No word here is trusted for more than a
// hint: a garbled word costs a wake-up or a turn of a wait, never a fault or a wait
// past its bound.
struct file_lock_words {
  futex_word unlocks;                 // raised after each release: waiters sleep on it
  futex_word sleepers;                // waiters asleep (or about to sleep) on `unlocks`
  std::atomic<std::uint32_t> inside;  // 1 from a holder's entry to its exit
};
static_assert(sizeof(file_lock_words) == 12);

// One such lock: the descriptor whose open file description takes it (one of the
// user's own: a second thread taking the lock through the same description would be
// granted it, so the user serialises its threads first), the byte locked, the words
// in the user's watched mapping of the file, and that mapping's cut mark
// (platform/exceptions/detail/shared_mappings.h); and the line its waiters keep
// (platform/files/detail/fair_lock.h, on the same descriptor; the user keeps it from
// the lock to the unlock), or none.
struct file_byte_lock {
  int fd = -1;
  off_t byte = 0;
  file_lock_words* words = nullptr;
  const std::atomic<bool>* cut = nullptr;
  fair_line* line = nullptr;
};

enum class shared_lock_outcome {
  held,
  damaged,    // the mapping was cut: its words are zeros now, not the file's
  timed_out,  // another holder kept the lock until `until`
  failed,     // the lock call failed otherwise (errno kept)
};

// Takes the lock: tries F_OFD_SETLK (never the waiting form, which has no time-out),
// until `until` (CLOCK_MONOTONIC). With a line, while another description holds the
// byte the waiters try in the line's order (first come, first served; a waiter killed
// or stopped in it is passed over). Without one, a waiter sleeps on `unlocks` with the
// value it read before the try, in turns of at most 100 ms, and every sleeper is woken
// to try at an unlock. A sleep that faults (EFAULT: the page was cut under the wait) is
// never slept again: the words are read through the repaired read, and the cut mark
// makes it `damaged`.
// When held, `died_inside` tells whether the last holder ended inside the section
// (the `inside` word was still set): what it guards may be half written, and the
// caller checks it. The section hook (below) runs once the lock is held.
shared_lock_outcome lock_file_byte(const file_byte_lock& lock, const timespec& until, bool& died_inside);

// Leaves the section and releases the lock; then hands the line's turn on, and raises
// `unlocks`, waking sleepers only when the `sleepers` word says there are some. With `section_done` false the
// `inside` word stays set: the next holder checks what the section guards again.
void unlock_file_byte(const file_byte_lock& lock, bool section_done = true);

// For tests: `hook` runs in a thread that has just taken a cross-process lock of a
// shared file (the registry writers' lock), inside the section the lock guards; null
// for none.
void set_shared_section_hook_for_testing(void (*hook)());
// Runs the hook above, when one is set.
void run_shared_section_hook();

}  // namespace kvn::platform::detail
