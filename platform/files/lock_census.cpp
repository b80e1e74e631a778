// The shared table of lock counts: a file of the machine's objects folder mapped by
// every process.
#include "platform/files/detail/lock_census.h"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/detail/folder_entries.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform::detail {
namespace {

constexpr const char* kTableName = "byte_range_locks.table";
constexpr std::size_t kBuckets = 4096;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
constexpr auto kTableSize = static_cast<off_t>(kBuckets * sizeof(std::uint32_t));
// The table's last word holds a mark instead of a count, written before the table is
// put in place. A cut of any length reads it as zero: its page is either gone
// (the bus error the fault handler turns into the cut mark) or kept with the bytes
// past the new end reading as zeros. A cut within the last page removes no page the
// counts use, so without the mark a process that mapped the table before would go on
// trusting counts that processes started after the cut no longer keep.
constexpr std::size_t kMarkIndex = kBuckets - 1;
constexpr std::size_t kCountBuckets = kBuckets - 1;
constexpr std::uint32_t kTableMark = 0x4B4C5431;  // no zero byte: a cut into it changes it

// Why a process has no table:
// - unused: no process of the machine can count in it (a table cut short, found
//   short, or refused as a link or no regular file, or a read-only folder). Every
//   process that looks at the table sees that (a process that has it mapped takes
//   the bus error of the cut, which the fault handler turns into the cut mark), so
//   every query says locks are possible and a lock is taken without being counted.
// - not_had: this process could not have it (a full disk, no rights), while others
//   may count in it and skip the host's check on a count of zero. A lock taken here
//   uncounted would be missed by them, so a lock is refused (ERROR_DISK_FULL on a
//   full disk) and the table is tried again at the next lock.
enum class table_state { mapped, unused, not_had };

// Removes the tables that makers killed before their rename left under their temporary
// names (<table>.<pid>.<number>.new) in the objects/ folder `objects_fd`: those of
// processes that ended. Looked at only while the table is missing, which a maker killed
// before its rename leaves it.
void remove_ended_makers_tables(int objects_fd) {
  std::vector<std::string> ended;
  for_each_entry(objects_fd, [&](const dirent& entry) {
    std::string_view name(entry.d_name);
    const std::string_view prefix = std::string_view(kTableName);
    if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '.' ||
        !name.ends_with(".new"))
      return;
    name.remove_prefix(prefix.size() + 1);
    name.remove_suffix(4);
    const auto dot = name.find('.');
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + (dot == std::string_view::npos ? 0 : dot), pid);
    if (ec != std::errc() || pid <= 0 || end != name.data() + dot) return;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ended.emplace_back(entry.d_name);
  });
  for (const auto& name : ended) ::unlinkat(objects_fd, name.c_str(), 0);
}

// Opens the table in the objects/ folder `objects_fd` of the machine `used`, or makes it
// whole (its size set and its blocks reserved) under a temporary name and renames it into
// place, so that a table found at the name shorter than its size is one that was cut (or
// made by an earlier build that died before sizing it): never grown back in place, which
// would lose the counts of the locks live processes hold. Only the owner's and root's
// processes make it (their first use of the machine does), as open as the machine
// folder: 0644 on a closed machine, where only their processes count in it; a file made
// here in a machine of another uid is given to the folder's owner. A table that is
// neither the owner's nor root's is not used (EACCES, said once). The descriptor, or -1
// with errno.
int open_or_make_table_in(const machine& used, int objects_fd, bool& made) {
  made = false;
  const auto open_at = [objects_fd](const std::string& name, int flags, mode_t mode) {
    const int fd = ::openat(objects_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    struct stat st{};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      errno = ENXIO;
      return -1;
    }
    return fd;
  };
  const uid_t self = ::geteuid();
  int fd = open_at(kTableName, O_RDWR, 0);
  if (fd < 0 && errno == EACCES) {
    // One this process may not write: said with its owner when it is not the machine's.
    struct stat st{};
    if (::fstatat(objects_fd, kTableName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !used.owned_by_machine(st))
      say_not_the_machines_once(used.root() + "/objects/" + kTableName, st.st_uid);
    errno = EACCES;
    return -1;
  }
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !used.owned_by_machine(st)) {
      say_not_the_machines_once(used.root() + "/objects/" + kTableName, st.st_uid);
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    fit_shared_file(used, fd, 0644);
    return fd;
  }
  if (errno != ENOENT || (self != 0 && self != used.owner_uid())) return -1;
  remove_ended_makers_tables(objects_fd);
  std::random_device random;
  const std::string temporary =
      std::string(kTableName) + "." + std::to_string(::getpid()) + "." + std::to_string(random()) + ".new";
  fd = open_at(temporary, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return -1;
  int error = 0;
  if (::ftruncate(fd, kTableSize) != 0 || ::fchmod(fd, 0644) != 0)
    error = errno;
  else
    error = reserve_blocks(fd, 0, kTableSize);
  if (error == 0 && ::pwrite(fd, &kTableMark, sizeof kTableMark, static_cast<off_t>(kMarkIndex * sizeof kTableMark)) !=
                        static_cast<ssize_t>(sizeof kTableMark))
    error = errno != 0 ? errno : EIO;
  if (error == 0) {
    // Put in place by a rename that replaces nothing: a link would give the table a
    // second name for a moment, which no file at a layer's name has. Made as open as the
    // machine folder only then (a temporary a kill leaves is no file another account may
    // write, nor link), and given its mode before its owner: a chown by root keeps the
    // mode. Another account's process that can't open it meanwhile has no table until its
    // next lock, as while the table was missing a moment before.
    if (::renameat2(objects_fd, temporary.c_str(), objects_fd, kTableName, RENAME_NOREPLACE) != 0) {
      error = errno;
    } else {
      fit_shared_file(used, fd, 0644);
      used.give_to_owner(fd);
    }
  }
  if (error != 0) ::unlinkat(objects_fd, temporary.c_str(), 0);
  if (error == EEXIST) {
    // Another process put its table in place first: that one is used.
    ::close(fd);
    return open_or_make_table_in(used, objects_fd, made);
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  made = true;
  return fd;
}

// The table of the current machine (open_or_make_table_in).
int open_or_make_table(bool& made) try {
  made = false;
  const machine& used = machine::current();
  const int objects = used.open_folder("objects");
  if (objects < 0) return -1;
  const int fd = open_or_make_table_in(used, objects, made);
  const int error = errno;
  ::close(objects);
  errno = error;
  return fd;
} catch (const machine_unusable&) {
  // An account the machine refuses (a handle it has of no file of the machine): its
  // locks are refused with ERROR_ACCESS_DENIED.
  errno = EACCES;
  return -1;
}

// The table of the current machine, mapped while the process uses that machine.
class mapped_table {
 public:
  mapped_table() { try_map(); }
  mapped_table(const mapped_table&) = delete;
  mapped_table& operator=(const mapped_table&) = delete;
  ~mapped_table() {
    if (auto* counters = counters_.load()) {
      unwatch_shared_mapping(slot_);
      ::munmap(counters, static_cast<std::size_t>(kTableSize));
    }
  }

  // The counters, or null when there are none to use (cut, or never had).
  std::atomic<std::uint32_t>* counters() const {
    if (cut_.load(std::memory_order_seq_cst)) return nullptr;
    return counters_.load(std::memory_order_acquire);
  }
  // Whether what was read from or stored into the counters since the last look can
  // be trusted: false once the table was cut under this process (its mark then reads
  // as zero, or the read of it faults and sets the cut mark).
  bool intact() const {
    auto* counters = counters_.load(std::memory_order_acquire);
    return counters != nullptr && counters[kMarkIndex].load(std::memory_order_seq_cst) == kTableMark &&
           !cut_.load(std::memory_order_seq_cst);
  }

  // For a lock about to be taken: 0 when it may be taken (counted, or with no table
  // any process uses), else the error to refuse it with.
  DWORD usable_for_a_lock() {
    if (cut_.load(std::memory_order_seq_cst)) return ERROR_SUCCESS;
    std::lock_guard guard(lock_);
    if (state_ == table_state::not_had) try_map();
    return state_ == table_state::not_had ? error_ : ERROR_SUCCESS;
  }

 private:
  // Maps the table (lock_ held, or from the constructor).
  void try_map() {
    bool made = false;
    const int fd = open_or_make_table(made);
    if (fd < 0) {
      const int error = errno;
      // A link or no regular file at the name, a folder that is no folder, a
      // read-only file system: no process of the machine counts in this table.
      // An objects/ folder that is gone (a machine removed under the process) likewise.
      if (error == ELOOP || error == ENXIO || error == EISDIR || error == ENOTDIR || error == EROFS ||
          error == ENOENT) {
        state_ = table_state::unused;
      } else {
        state_ = table_state::not_had;
        error_ = win32_error_from_errno(error);
      }
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < kTableSize) {
      ::close(fd);
      state_ = table_state::unused;
      return;
    }
    // The blocks are reserved before the table is mapped (a count stored where the file
    // has a hole faults on a full disk), which also fills in the holes of a table an
    // earlier build made.
    if (const int error = made ? 0 : reserve_blocks(fd, 0, kTableSize); error != 0) {
      ::close(fd);
      state_ = table_state::not_had;
      error_ = win32_error_from_errno(error);
      return;
    }
    void* base = ::mmap(nullptr, static_cast<std::size_t>(kTableSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int map_error = errno;
    ::close(fd);
    if (base == MAP_FAILED) {
      state_ = table_state::not_had;
      error_ = win32_error_from_errno(map_error);
      return;
    }
    slot_ = watch_shared_mapping(base, static_cast<std::size_t>(kTableSize), &cut_);
    if (slot_ < 0) {
      // Not watched: a cut would end the process. Gone without it, as without rights.
      ::munmap(base, static_cast<std::size_t>(kTableSize));
      state_ = table_state::not_had;
      error_ = ERROR_NOT_ENOUGH_MEMORY;
      return;
    }
    // A table without its mark (cut, or made by an earlier build) is one no process uses.
    if (static_cast<std::atomic<std::uint32_t>*>(base)[kMarkIndex].load(std::memory_order_seq_cst) != kTableMark ||
        cut_.load(std::memory_order_seq_cst)) {
      unwatch_shared_mapping(slot_);
      ::munmap(base, static_cast<std::size_t>(kTableSize));
      slot_ = -1;
      state_ = table_state::unused;
      return;
    }
    state_ = table_state::mapped;
    counters_.store(static_cast<std::atomic<std::uint32_t>*>(base), std::memory_order_release);
  }

  std::mutex lock_;
  table_state state_ = table_state::not_had;
  DWORD error_ = ERROR_SUCCESS;
  std::atomic<std::atomic<std::uint32_t>*> counters_{nullptr};
  // Set by the fault handler when the table was cut under this process.
  std::atomic<bool> cut_{false};
  int slot_ = -1;
};

mapped_table& table() {
  static auto& table = make_per_machine<mapped_table>([] { return new mapped_table(); });
  return table.get();
}

}  // namespace

void make_lock_table(const machine& used, int objects_fd) {
  bool made = false;
  const int fd = open_or_make_table_in(used, objects_fd, made);
  if (fd >= 0) ::close(fd);
}

std::uint32_t lock_bucket_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return no_lock_bucket;
  const std::uint64_t identity = static_cast<std::uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<std::uint64_t>(st.st_dev) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::uint32_t>((identity >> 32) % kCountBuckets);
}

DWORD count_lock(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return ERROR_SUCCESS;
  mapped_table& census = table();
  if (const DWORD error = census.usable_for_a_lock(); error != ERROR_SUCCESS) return error;
  // A count stored into a table cut meanwhile lands on the zero page; every process
  // then says locks are possible, so the lost count misses nothing.
  if (auto* counters = census.counters()) counters[bucket].fetch_add(1, std::memory_order_seq_cst);
  return ERROR_SUCCESS;
}

void uncount_lock(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return;
  if (auto* counters = table().counters()) counters[bucket].fetch_sub(1, std::memory_order_seq_cst);
}

bool locks_possible(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return true;
  mapped_table& census = table();
  auto* counters = census.counters();
  if (counters == nullptr) return true;
  const bool counted = counters[bucket].load(std::memory_order_seq_cst) != 0;
  // The zero a cut table reads says nothing: looked at after the read.
  return counted || !census.intact();
}

}  // namespace kvn::platform::detail
