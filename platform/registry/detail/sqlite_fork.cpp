#include "platform/registry/detail/sqlite_fork.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "platform/base/detail/fork_guard.h"

namespace kvn::platform::detail {

namespace {

using stat_call = int (*)(const char*, struct stat*);
using fstat_call = int (*)(int, struct stat*);
std::atomic<stat_call> g_stat{nullptr};
std::atomic<fstat_call> g_fstat{nullptr};

// The device as SQLite's records of this process are keyed: the file's own in a process
// that was not forked, one no other generation shares in a forked child (the device
// numbers of Linux use the low 32 bits).
void mark_generation(struct stat* st) {
  if (const std::uint32_t forks = fork_generation(); forks != 0)
    st->st_dev ^= static_cast<dev_t>(static_cast<std::uint64_t>(forks) << 40);
}

int stat_of_process(const char* path, struct stat* st) {
  const int rc = g_stat.load(std::memory_order_acquire)(path, st);
  if (rc == 0) mark_generation(st);
  return rc;
}

int fstat_of_process(int fd, struct stat* st) {
  const int rc = g_fstat.load(std::memory_order_acquire)(fd, st);
  if (rc == 0) mark_generation(st);
  return rc;
}

// SQLite's own process-wide mutexes, every one of them, in an order that agrees with
// each place the linked SQLite (3.40) holds one while it takes another:
//  - OPEN (the shared caches' list) is held across a whole shared-cache open: MAIN while
//    the list is searched, and the pager's open under it (VFS1, PRNG, MEM, PMEM);
//  - VFS1 (the unix VFS's inode list, also the temporary folder's) is held while a
//    temporary file is named (the random name: PRNG) and while an inode record is made or
//    freed (MEM);
//  - PRNG's first use finds the default VFS: MAIN under it;
//  - MAIN is held while the library starts up, extensions are listed and an unlock is
//    noted, each allocating (MEM);
//  - LRU (a page cache shared by all connections, not used where each has its own) holds
//    its pages' allocations (PMEM, MEM);
//  - nothing is taken while MEM (allocations) or PMEM (the page buffers) is held.
// VFS3 and VFS2 are kept for an application's VFS and an extension's, which SQLite itself
// never takes: such a VFS would hold its own while it calls the one it is built on, and is
// called under OPEN. The APP mutexes are not SQLite's but the program's: SQLite never
// takes them, and they guard none of its state.
// Each is held briefly; a fork takes them all, so that no child starts over state one of
// them guarded half-changed, and none is left held in it.
constexpr int kNested[] = {SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_VFS2,
                           SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
                           SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_MEM,  SQLITE_MUTEX_STATIC_PMEM};

void take_sqlite() {
  for (int id : kNested) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void release_sqlite() {
  for (auto it = std::rbegin(kNested); it != std::rend(kNested); ++it) sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
}

}  // namespace

void guard_sqlite_across_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs != nullptr && unix_vfs->iVersion >= 3 && unix_vfs->xSetSystemCall != nullptr) {
      auto* stat_now = reinterpret_cast<stat_call>(unix_vfs->xGetSystemCall(unix_vfs, "stat"));
      auto* fstat_now = reinterpret_cast<fstat_call>(unix_vfs->xGetSystemCall(unix_vfs, "fstat"));
      if (stat_now != nullptr && fstat_now != nullptr) {
        g_stat.store(stat_now, std::memory_order_release);
        g_fstat.store(fstat_now, std::memory_order_release);
        unix_vfs->xSetSystemCall(unix_vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stat_of_process));
        unix_vfs->xSetSystemCall(unix_vfs, "fstat", reinterpret_cast<sqlite3_syscall_ptr>(&fstat_of_process));
      }
    }
    // A child's release is its parent's: SQLite's static mutexes are plain ones, let go
    // by any thread.
    guard_across_fork(fork_rank::sqlite, &take_sqlite, &release_sqlite, &release_sqlite);
  });
}

}  // namespace kvn::platform::detail
