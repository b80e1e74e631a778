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

// SQLite's process-wide mutexes a connection's open and its statements take, in the
// order SQLite nests them (the random numbers' before the main one, the VFS's before the
// memory's); each is held briefly.
constexpr int kNested[] = {SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1,
                           SQLITE_MUTEX_STATIC_MEM};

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
