// Files of the machine folder that processes map and share (the byte-range lock
// table, named objects' records and data, a pipe's free-instance word, the
// registry's store.sync): what every user of one needs, so that a full disk is an
// error instead of a fault at the first touch, a file another account made is not
// taken for one's own, and a process-shared lock kept in one is checked before it
// is trusted.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace kvn::platform::detail {

// Reserves the blocks of bytes [offset, offset + length) of `fd`: a store into a
// shared mapping of a file with no blocks behind it raises SIGBUS when the file
// system is full. Nothing happens where the blocks are there already (and a file
// with holes is filled in). 0 or an errno (ENOSPC, EDQUOT, EIO...).
int reserve_blocks(int fd, off_t offset, off_t length);

// Whether the file `st` describes is this process's account's own: its owner is
// the effective uid and it has one name (no link to it was made elsewhere).
bool own_single_file(const struct stat& st);

// The device and inode of a file, as /proc/<pid>/maps lists them.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
file_identity identity_of(const struct stat& st);

// Gives a mutex in shared memory the attributes the layer's shared locks have:
// shared between processes, robust (the next locker takes over the lock of a
// thread that died holding it). 0 or the error of pthread_mutex_init.
int init_shared_mutex(pthread_mutex_t* lock);

// Whether the mutex's type word is the one init_shared_mutex gives (compared with
// a mutex made so). Any other type makes the C library take the mutex for a
// priority-protect or priority-inherit one: it aborts or waits for ever in the lock
// call, so such a mutex is damage and is never handed to one.
bool shared_mutex_type_intact(const pthread_mutex_t& lock);

// Whether the lock word of a robust mutex kept in the file `file` (a file this
// process maps) is damage that no wait ends:
// - the waiters bit with no owner (no unlock and no owner death leaves it);
// - an owner that is no thread, without the kernel's owner-died mark;
// - an owner that is a live thread whose process does not map the file (the
//   device and inode its /proc/<tid>/maps lists).
// A word that changes while it is looked at, an owner whose mappings this account
// may not read (another account's process), or a /proc that hides other accounts'
// processes gives false: the caller keeps waiting as before, up to its own limit.
bool lock_word_damaged(const pthread_mutex_t& lock, file_identity file);

enum class shared_lock_outcome { held, damaged, timed_out };

// Takes a robust shared mutex kept in the mapped file `file`, in turns of at most
// 100 ms: a turn's time-out leads to a look at the lock word as lock_word_damaged
// does. A type word not as made, a lock word naming this very thread (the mutex is
// of the normal type: the lock call would wait on it for ever, not fail), a lock
// call failing otherwise than by a time-out (an unrecoverable lock), a damaged lock
// word, and a lock word that stays the same for 30 s (the unseen-holder limit) while
// its holder can't be looked at are `damaged`; a lock whose last holder died is
// taken over (made consistent). With `until`, gives up once it has passed
// (`timed_out`), but not before one turn has; without, waits while a live holder
// that maps the file keeps it.
shared_lock_outcome lock_shared_mutex(pthread_mutex_t& lock, file_identity file,
                                      const std::optional<timespec>& until);

// Sets lock_shared_mutex's unseen-holder limit (30 s) for this process, for tests.
void set_unseen_holder_limit_for_testing(std::chrono::milliseconds limit);

// Unlocks a mutex taken with lock_shared_mutex (or with a lock call noted by
// note_shared_mutex_held); one whose type was garbled or cut meanwhile is left as it
// is (the next locker finds the damage), and is taken out of the calling thread's
// list of held robust locks all the same, so that no later lock of the thread
// writes through it.
void unlock_shared_mutex(pthread_mutex_t& lock);

// For a shared mutex taken with a lock call of its own (the registry's writer lock):
// read robust_list_first_entry() before the lock call, and pass it to
// note_shared_mutex_held once the call took the lock (0 or EOWNERDEAD), so that
// unlock_shared_mutex can mend the thread's list when the mapping is cut meanwhile.
void* robust_list_first_entry();
void note_shared_mutex_held(const pthread_mutex_t& lock, void* first_entry_before);

// For tests: `hook` runs in a thread that has just taken a cross-process lock of a
// shared file (the registry writers' lock, a named object's record lock), inside the
// section the lock guards; null for none.
void set_shared_section_hook_for_testing(void (*hook)());
// Runs the hook above, when one is set.
void run_shared_section_hook();

}  // namespace kvn::platform::detail
