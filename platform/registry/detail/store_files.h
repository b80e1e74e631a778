// What the registry store's calls (registry_store.cpp) and its take-back of the files
// another account made (store_takeback.cpp) share: the store's connections, the files it
// makes beside its own, the folder lock and the lines it says. Internal to the store.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/win_types.h"
#include "platform/registry/registry_store.h"

struct sqlite3;

namespace kvn::platform::detail::store_files {

inline LONG status(DWORD code) { return static_cast<LONG>(code); }

// Whether the file `st` at the store's file `name` of the registry folder `registry_fd` is
// another of the layer's fixed files at a second name (machine.h): never the store's.
inline bool linked_fixed_file(int registry_fd, const struct stat& st, const char* name) {
  if (st.st_nlink < 2) return false;
  const int machine_fd = ::openat(registry_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machine_fd < 0) return false;
  const bool linked = fixed_shared_file_elsewhere(machine_fd, st, "registry", name);
  ::close(machine_fd);
  return linked;
}

inline timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

inline bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec add_ns(timespec t, long long ns);

// The byte of store.sync whose write lock is the writers' lock.
constexpr off_t kWriterByte = 0;
// The writers' lock's line (platform/files/detail/fair_lock.h): its words in store.sync's
// second page, added when a writer first waits (the file is then this long; a file of the
// shared state's size alone has none yet), and its waiters' places' bytes from there.
constexpr off_t kLineAt = 4096;
constexpr off_t kLinedSize = kLineAt + 4096;
constexpr off_t kLinePlacesAt = kLineAt;

// The VFS the store's databases are opened with (registry_store.cpp).
const char* descriptor_vfs();
// Opens the store's database, which must exist, whose busy waits end at `deadline`.
int open_existing_database(const std::string& path, sqlite3*& db, timespec* deadline);
int exec(sqlite3* db, const char* sql);

// Set while this thread makes a machine's missing store files at its start: nothing is said.
extern thread_local bool t_quiet;
// Set while this thread makes store.sync again because another account made it.
extern thread_local bool t_sync_taken_back;
// Says `text` on standard error once per process for each file.
void say_once(const std::string& file, const std::string& text);

// A name beside `name` for a file made whole before it takes that name's place:
// <name>.<pid>.<number>.new.
std::string temporary_name(const std::string& name);
// Gives a file this process made in the folder (`file` names it) to the machine folder's
// owner when the process runs as root, as open as the machine folder.
void give_to_owner(const registry_store::file_owner& owner, int fd, const std::string& file);
// The same for a temporary this process made: given to the owner where this process is
// root, and made no more open than it was made (no other account may write it, nor so
// link it) until it takes its name; then open_placed_file makes it as open as the
// machine folder.
void give_temporary_to_owner(const registry_store::file_owner& owner, int fd, const std::string& file);
void open_placed_file(const registry_store::file_owner& owner, int fd, const std::string& file);

// An exclusive flock on the registry folder, for what can't be done under the
// writers' lock because that lock lives in the file being made (store.sync). A
// descriptor of its own: closing it drops nothing else (a descriptor on store.db
// would, as POSIX locks go with any descriptor of the file closed).
class folder_lock {
 public:
  folder_lock() = default;
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;
  // Let go before the descriptor closes: a child forked meanwhile holds the same open file
  // description, and would keep the lock for as long as it runs.
  ~folder_lock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // Tried once, never waited for: false when another process holds it.
  bool try_take(int folder) {
    fd_ = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return false;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
  }
  // ERROR_TIMEOUT when another process still held it at `deadline`, the deadline of the
  // call it is taken for (said, with its holder; `shown` is the folder's path); tried at
  // least once. The folder is the one open at `folder`, opened again for a lock of this
  // object's own.
  LONG take(int folder, const timespec& deadline, const std::string& shown) {
    fd_ = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return status(ERROR_REGISTRY_IO_FAILED);
    // flock has no timeout: polled. It is held only while a file of a few bytes is made.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return status(ERROR_REGISTRY_IO_FAILED);
      if (!before(monotonic_now(), deadline)) {
        if (!t_quiet)
          say_line("registry", "the registry folder " + shown + " is locked beyond the wait limit (held by " +
                                   lock_holder_text(fd_, lock_request::flock, F_WRLCK) + ")");
        return status(ERROR_TIMEOUT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status(ERROR_SUCCESS);
  }

 private:
  int fd_ = -1;
};

}  // namespace kvn::platform::detail::store_files
