#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/folder_entries.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/machine_users.h"
#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/registry/detail/sqlite_fork.h"
#include "platform/registry/detail/store_files.h"
#include "platform/registry/detail/watched_index.h"

namespace kvn::platform {

void ensure_registry_machine_facts(registry_store& store);

using namespace detail::store_files;

using detail::registry_key_node;
using detail::registry_tree;

// The part of the store that lives in shared memory (registry/store.sync): plain
// words only. The writers' lock is the kernel's lock on the file's byte 0 (taken
// through each store's own descriptor of the file); `lock` holds its words.
struct registry_store::shared_state {
  std::uint64_t magic;
  detail::file_lock_words lock;
  std::atomic<std::uint32_t> take_back_asks;  // raised by a take-back that found the store's files held open
  std::uint32_t reserved[6];
  std::atomic<std::uint64_t> generation;  // raised before each commit
  // Where and when the file was made. A file of another boot or another inode (a
  // copy, a restore, a machine that lost power) is made again rather than trusted.
  char boot_id[40];
  std::uint64_t device;
  std::uint64_t inode;
};

namespace detail::store_files {

constexpr std::uint64_t kSharedMagic = 0x4B564E5253594E33ull;  // "KVNRSYN3"
// The layouts before: "KVNRSYN1" (magic, a C-library mutex, the counter) and
// "KVNRSYN2" (the same with the file's boot and inode, as this layout has them). The
// counter is at the same place in every layout, so a process of any of them that
// makes the file again retires the one it replaces for the others.
constexpr std::uint64_t kEarlierMagic = 0x4B564E5253594E31ull;  // "KVNRSYN1"
constexpr std::uint64_t kMutexMagic = 0x4B564E5253594E32ull;    // "KVNRSYN2"
constexpr std::size_t kEarlierSize = offsetof(registry_store::shared_state, boot_id);
static_assert(offsetof(registry_store::shared_state, generation) == 48 &&
              sizeof(registry_store::shared_state) == 112);
constexpr std::int64_t kFormat = 1;
// The change counter of a store.sync that has been replaced: no tree is at this
// generation, so every process that still maps it looks again on its next call.
constexpr std::uint64_t kRetired = ~std::uint64_t{0};
// The last change counter a store takes: store.db keeps it as a signed 64-bit integer.
// A counter never passes it, so it never comes back to a value it had: a copy of the
// tree at a generation is current exactly when the store is at that generation. A
// write that would pass it is refused (the store is damaged); a store.sync counter
// above it (and not retired) is damage of that file, which is made again.
constexpr std::uint64_t kLastGeneration = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
static_assert(kRetired > kLastGeneration);

// Full path names of SQLite's unix VFS, except that a name already absolute is kept
// as given. The store names its database through the folder's descriptor
// (/proc/self/fd/<n>/store.db); the stock VFS would resolve every link on the way,
// /proc/self/fd/<n> included, and open the files by the folder's path again. SQLite
// names the log, the shared memory and the journal from the database's full name, so
// they are reached through the descriptor too; it opens every file with O_NOFOLLOW.
int keep_absolute_name(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (name[0] != '/' || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The VFS the store's databases are opened with (null when there is no unix VFS to
// build on: SQLite's default then refuses the names, as they go through a link). It
// watches the shared index of each database for a cut (detail/watched_index.h).
const char* descriptor_vfs() {
  static const char* const name = []() -> const char* {
    // A forked child's connections are its own (sqlite_fork.h).
    detail::guard_sqlite_across_forks();
    const sqlite3_vfs* base = sqlite3_vfs_find("unix");
    if (!base) return nullptr;
    static sqlite3_vfs vfs = *base;
    vfs.zName = "kvn-registry-folder";
    vfs.pNext = nullptr;
    vfs.xFullPathname = keep_absolute_name;
    detail::watch_shared_indexes(vfs, *base);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

timespec add_ns(timespec t, long long ns) {
  t.tv_sec += static_cast<time_t>(ns / 1000000000);
  t.tv_nsec += static_cast<long>(ns % 1000000000);
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

// SQLite's busy handler of the store's connection: another process's lock is waited for
// until the deadline of the call the statement is part of (`deadline`, the store's), the
// same deadline as the call's other waits, with SQLite's own short pauses growing to
// 100 ms. Nonzero: try again.
int wait_until_call_deadline(void* deadline, int tries) {
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kPauses = static_cast<int>(sizeof kPausesMs / sizeof kPausesMs[0]);
  const timespec until = *static_cast<const timespec*>(deadline);
  const timespec now = monotonic_now();
  if (!before(now, until)) return 0;
  timespec wake = add_ns(now, static_cast<long long>(kPausesMs[tries < kPauses ? tries : kPauses - 1]) * 1000000);
  if (before(until, wake)) wake = until;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  return 1;
}

// Opens the store's database, which must exist (never creates it, never follows a link),
// whose busy waits end at `deadline` (the store's deadline of its current call). The
// SQLite result; `db` stays null on failure.
int open_existing_database(const std::string& path, sqlite3*& db, timespec* deadline) {
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 descriptor_vfs());
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    return rc;
  }
  sqlite3_busy_handler(db, wait_until_call_deadline, deadline);
  detail::refuse_commits_on_cut_index(db);
  // The log is kept (the store's VFS): emptied where the last connection's checkpoint
  // copied all of it, and when a writer starts it over, so that it never holds pages the
  // database already has.
  sqlite3_exec(db, "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
  return rc;
}

// The registry's error for an SQLite result.
LONG sql_error(int rc, DWORD otherwise) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return status(ERROR_TIMEOUT);
    case SQLITE_FULL: return status(ERROR_DISK_FULL);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return status(ERROR_REGISTRY_CORRUPT);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return status(ERROR_REGISTRY_IO_FAILED);
    default: return status(otherwise);
  }
}

std::unique_ptr<registry_tree> fresh_tree(const std::string& boot_id) {
  auto tree = std::make_unique<registry_tree>();
  tree->boot_id = boot_id;
  tree->add_child(tree->top(), u"MACHINE", false);
  tree->add_child(tree->top(), u"USER", false);
  tree->clear_changes();
  return tree;
}

// What fstatat shows at `name` in the folder: absent or a regular file; something else (a
// FIFO or a device in the place of a store file would hold the open or the reads); or
// nothing this process may look at (`error`: an access error, never taken for a kind).
enum class store_entry { absent_or_regular, not_regular, unreachable };
store_entry look_at_entry(int folder, const std::string& name, int* error = nullptr) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return store_entry::absent_or_regular;
    if (error) *error = errno;
    return store_entry::unreachable;
  }
  return S_ISREG(st.st_mode) ? store_entry::absent_or_regular : store_entry::not_regular;
}

// Reads a whole regular file of the folder; nullopt when it can't be read.
std::optional<std::string> read_regular_file(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    // Off the stack: a thread made with a small stack reads the store too.
    std::vector<char> buffer(65536);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The running kernel's boot id, as store.sync records it.
// Never destroyed: threads still use the registry while the process runs its exit
// handlers.
const std::string& kernel_boot_id() {
  static const std::string& id = *new std::string(current_boot_id());
  return id;
}

// A boot id as the kernel writes it: 36 hex digits and dashes, then NULs (all NULs
// where the kernel gave none).
bool well_formed_boot_id(const char (&text)[40]) {
  std::size_t length = 0;
  while (length < sizeof text && text[length] != '\0') {
    const char c = text[length++];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  if (length > 36) return false;
  for (std::size_t i = length; i < sizeof text; ++i)
    if (text[i] != '\0') return false;
  return true;
}

// The identity a mapped store.sync must keep: the file's own and this boot's.
struct sync_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const sync_identity&) const = default;
};

bool names_this_boot(const registry_store::shared_state& state) {
  const std::string& boot = kernel_boot_id();
  return boot.size() < sizeof state.boot_id && std::memcmp(state.boot_id, boot.c_str(), boot.size() + 1) == 0;
}

// `stale`: a whole shared state of an earlier layout, of another boot, or made as
// another file (copied, restored): not to be trusted, but nothing is damaged.
// `invalid`: damaged (emptied, cut short, overwritten). `unusable`: can't be opened
// or mapped.
enum class sync_file { valid, absent, stale, invalid, unusable };
// Why a stale store.sync is: of another boot or made as another file (this layout), of an
// earlier layout, or retired by the process that replaced it.
enum class stale_kind { none, boot_or_inode, earlier_layout, retired };

// Maps store.sync (`name` in the folder) when it holds a shared state made as this
// file in this boot; `identity` is the file's, `counter` a stale file's change counter
// (0 otherwise). The mapping is watched (`watch`) from before its first look, so that
// the file cut short by another process reads as zeros, which is no valid state, and
// is made again, instead of ending the process. The descriptor the file was mapped
// from stays open in `watch` while it is mapped: the writers' lock is taken through it.
sync_file map_shared_state(int folder, const std::string& name, registry_store::shared_state*& out,
                           sync_identity& identity, std::uint64_t& counter, registry_store::shared_watch& watch,
                           stale_kind* why = nullptr) {
  out = nullptr;
  counter = 0;
  stale_kind kind = stale_kind::none;
  int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? sync_file::absent : sync_file::unusable;
  struct stat st {};
  sync_file found = sync_file::unusable;
  void* memory = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    found = sync_file::invalid;
    // A file of any layout fits in the one page mapped.
    if (st.st_size == static_cast<off_t>(sizeof(registry_store::shared_state)) || st.st_size == kLinedSize ||
        st.st_size == static_cast<off_t>(kEarlierSize))
      memory = ::mmap(nullptr, sizeof(registry_store::shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (memory == MAP_FAILED) {
    ::close(fd);
    return found;
  }
  watch.cut.store(false);
  watch.slot = detail::watch_shared_mapping(memory, sizeof(registry_store::shared_state), &watch.cut);
  if (watch.slot < 0) {
    ::munmap(memory, sizeof(registry_store::shared_state));
    ::close(fd);
    return sync_file::unusable;
  }
  auto* state = static_cast<registry_store::shared_state*>(memory);
  if (st.st_size == static_cast<off_t>(kEarlierSize)) {
    found = state->magic == kEarlierMagic ? sync_file::stale : sync_file::invalid;
    kind = stale_kind::earlier_layout;
  } else if (state->magic == kMutexMagic) {
    found = sync_file::stale;
    kind = stale_kind::earlier_layout;
  } else if (state->magic != kSharedMagic || !well_formed_boot_id(state->boot_id)) {
    found = sync_file::invalid;
  } else if (const std::uint64_t at = state->generation.load(); at > kLastGeneration && at != kRetired) {
    found = sync_file::invalid;
  } else if (!names_this_boot(*state) || sync_identity{state->device, state->inode} != identity ||
             state->generation.load() == kRetired) {
    // A retired file is one whose replacement was cut short.
    found = sync_file::stale;
    kind = state->generation.load() == kRetired ? stale_kind::retired : stale_kind::boot_or_inode;
  } else {
    out = state;
    watch.fd = fd;
    return sync_file::valid;
  }
  if (found == sync_file::stale) counter = state->generation.load();
  if (why) *why = found == sync_file::stale ? kind : stale_kind::none;
  detail::unwatch_shared_mapping(watch.slot);
  watch.slot = -1;
  ::munmap(memory, sizeof(registry_store::shared_state));
  ::close(fd);
  return found;
}

thread_local bool t_quiet = false;
thread_local bool t_sync_taken_back = false;

// Which stores still have their files to fit to the machine folder's mode: at their first
// call, after the mode changed, and while a file another account made is not yet taken
// back. Kept beside the stores (their calls hold their own lock; this one guards the list).
struct fit_state {
  std::mutex lock;
  std::vector<std::pair<const void*, bool>> stores;  // store, files fitted to its last look
};

// Never destroyed: stores live until exit. A child forked without exec starts it afresh
// (its stores are its own; a thread of the parent's may have held the lock at the fork).
constinit detail::made_anew_in_child<fit_state> g_fits;
[[maybe_unused]] const bool g_fits_afresh_in_child = (detail::start_afresh_in_child([] { g_fits.forget(); }), true);

fit_state& fits() { return g_fits.get(); }

// Whether the store `store`'s files are to be fitted at this call (`changed`: the
// machine folder's mode changed since its last look).
bool fit_pending(const void* store, bool changed) {
  fit_state& f = fits();
  std::lock_guard guard(f.lock);
  for (auto& entry : f.stores)
    if (entry.first == store) return changed || !entry.second;
  f.stores.emplace_back(store, false);
  return true;
}

void fit_done(const void* store, bool done) {
  fit_state& f = fits();
  std::lock_guard guard(f.lock);
  for (auto& entry : f.stores)
    if (entry.first == store) entry.second = done;
}

void forget_fit(const void* store) {
  fit_state& f = fits();
  std::lock_guard guard(f.lock);
  std::erase_if(f.stores, [store](const auto& entry) { return entry.first == store; });
}

// The regular files of the folder `folder_fd` that are `self`'s (root: the machine
// folder's owner's `owner` too) and that group or others may write become 0600.
void narrow_files_in(int folder_fd, uid_t self, uid_t owner) {
  detail::for_each_entry(folder_fd, [&](const dirent& entry) {
    struct stat st {};
    if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_uid != self && !(self == 0 && st.st_uid == owner)))
      return;
    // Through the file's own descriptor: never through a link put at its name since.
    const detail::fd_holder file(::openat(folder_fd, entry.d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return;
    [[maybe_unused]] const int changed =
        ::chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), st.st_mode & 0600);
  });
}

// Gives a file this process (the owner's or root's: no other account's makes one) made in
// the folder (`file` names it) to the machine folder's owner when the process runs as
// root. Files are made 0644 (less the umask): on a closed machine only the owner's and
// root's processes write the store, and on an opened one share_entry makes them as open
// as the folder.
void give_to_owner(const registry_store::file_owner& owner, int fd, const std::string& file) {
  // Every account of an opened machine writes the store's files; only the owner's and
  // root's processes make, rename and remove them (the folder is sticky).
  share_entry(fd, owner.folder_mode, owner.gid, shared_place::file);
  // A process that is neither root nor the owner can't give files away: it leaves them
  // as they are, as the rest of the layer does. Other failures are said once per folder
  // (the temporaries' names differ every time).
  if (!owner.other_uid || ::fchown(fd, owner.uid, owner.gid) == 0 || errno == EPERM) return;
  say_once(file.substr(0, file.rfind('/')) + " (owner)",
           "cannot give the registry file " + file + " to the machine folder's owner: " + std::strerror(errno));
}

void give_temporary_to_owner(const registry_store::file_owner& owner, int fd, const std::string& file) {
  if (!owner.other_uid || ::fchown(fd, owner.uid, owner.gid) == 0 || errno == EPERM) return;
  say_once(file.substr(0, file.rfind('/')) + " (owner)",
           "cannot give the registry file " + file + " to the machine folder's owner: " + std::strerror(errno));
}

void open_placed_file(const registry_store::file_owner& owner, int fd, const std::string& file) {
  const mode_t mode = shared_mode(owner.folder_mode, shared_place::file);
  struct stat st {};
  if (mode == 0 || ::fstat(fd, &st) != 0) return;
  // Root's own file, or one it gave to the owner: root may change both.
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
  if (st.st_gid != owner.gid) {
    // A group the account is not in can't be given: the mode alone then.
    [[maybe_unused]] const int regrouped = ::fchown(fd, static_cast<uid_t>(-1), owner.gid);
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    say_once(file + " (opened)", "cannot open the registry file " + file + " to the machine's other accounts: " +
                                     std::strerror(errno));
}

// Writes a new shared state with its counter at `generation` to `name` in the folder,
// which must not exist yet, its blocks reserved by `reserve` (detail::reserve_blocks when
// empty); its descriptor is kept in `made` (closed on a failure). 0, or the errno of the
// step that failed. Neither given away nor made as open as the machine folder here: a
// temporary is written by this process alone, and one a kill leaves behind is no file
// another account may write (nor link: the kernel links only a file its linker may
// write), whatever the machine's mode.
int write_shared_state(int folder, const std::string& name, std::uint64_t generation, detail::fd_holder& made_out,
                       const std::function<int(int fd, off_t size)>& reserve) {
  made_out.reset(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const int made = made_out.get();
  if (made < 0) return errno;
  constexpr off_t size = sizeof(registry_store::shared_state);
  int failed = ::ftruncate(made, size) == 0 ? 0 : errno;
  if (!failed) failed = reserve ? reserve(made, size) : detail::reserve_blocks(made, 0, size);
  void* memory = MAP_FAILED;
  // Watched while it is written: another process may cut the new file short too.
  std::atomic<bool> cut{false};
  int slot = -1;
  if (!failed) {
    memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
    if (memory == MAP_FAILED) failed = errno;
  }
  if (!failed) {
    slot = detail::watch_shared_mapping(memory, size, &cut);
    if (slot < 0) {
      ::munmap(memory, size);
      failed = ENOMEM;
    }
  }
  if (!failed) {
    auto* state = static_cast<registry_store::shared_state*>(memory);
    new (&state->lock) detail::file_lock_words{};
    new (&state->generation) std::atomic<std::uint64_t>(generation);
    const std::string& boot = kernel_boot_id();
    std::memset(state->boot_id, 0, sizeof state->boot_id);
    std::memcpy(state->boot_id, boot.data(), std::min(boot.size(), sizeof state->boot_id - 1));
    struct stat st {};
    if (!failed && ::fstat(made, &st) != 0) failed = errno;
    state->device = static_cast<std::uint64_t>(st.st_dev);
    state->inode = static_cast<std::uint64_t>(st.st_ino);
    state->magic = kSharedMagic;
    // What was written to a file cut meanwhile went to the zero page: not placed.
    if (!failed && cut.load()) failed = EIO;
    detail::unwatch_shared_mapping(slot);
    ::munmap(memory, size);
  }
  if (failed) made_out.reset();
  return failed;
}

// Marks a damaged store.sync as replaced for the processes that still map it, in
// case its counter came through the damage unchanged.
void retire_shared_state(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  const std::uint64_t retired = kRetired;
  constexpr auto at = offsetof(registry_store::shared_state, generation);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= at + sizeof retired)
    [[maybe_unused]] ssize_t n = ::pwrite(fd, &retired, sizeof retired, at);
  ::close(fd);
}

// Brings the store.sync of this layout at `name` in the folder, of another boot or made as
// another file, to this boot in place: its counter at `generation`, its lock words fresh,
// and this file's device and inode and this boot's id written through its own descriptor
// (the boot id last: no process takes it for whole before). Only a regular file of the
// right size that is `owner`'s or root's. 0, or an errno.
int restamp_shared_state(int folder, const std::string& name, std::uint64_t generation, uid_t owner) {
  const detail::fd_holder fd(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  constexpr off_t size = sizeof(registry_store::shared_state);
  if (!S_ISREG(st.st_mode) || (st.st_size != size && st.st_size != kLinedSize)) return EINVAL;
  if (st.st_uid != owner && st.st_uid != 0) return EPERM;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) return errno;
  std::atomic<bool> cut{false};
  const int slot = detail::watch_shared_mapping(memory, size, &cut);
  if (slot < 0) {
    ::munmap(memory, size);
    return ENOMEM;
  }
  auto* state = static_cast<registry_store::shared_state*>(memory);
  int failed = state->magic == kSharedMagic ? 0 : EINVAL;
  if (!failed) {
    new (&state->lock) detail::file_lock_words{};
    state->generation.store(generation);
    state->device = static_cast<std::uint64_t>(st.st_dev);
    state->inode = static_cast<std::uint64_t>(st.st_ino);
    const std::string& boot = kernel_boot_id();
    char id[sizeof state->boot_id] = {};
    std::memcpy(id, boot.data(), std::min(boot.size(), sizeof id - 1));
    std::memcpy(state->boot_id, id, sizeof id);
    if (cut.load()) failed = EIO;
  }
  detail::unwatch_shared_mapping(slot);
  ::munmap(memory, size);
  return failed;
}

// A name beside `name` for a file made whole before it takes that name's place.
std::string temporary_name(const std::string& name) {
  std::random_device random;
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(random()) + ".new";
}

// Says `text` on standard error once per process for each file (`file` may add what it
// is said of).
void say_once(const std::string& file, const std::string& text) {
  if (!t_quiet) say_line_once("registry", file, text);
}

// The words of a line on a store file `name` in the folder that is another account's.
std::string foreign_problem(int folder, const std::string& name) {
  struct stat st {};
  ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return "belongs to " + account_of(st.st_uid) + ", neither the machine folder's owner nor root";
}

off_t size_of(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
}

// The descriptors of the registry folders this process uses: one per folder, shared
// by every store object of that folder and closed with the last. SQLite keeps one
// shared-memory record per database file in a process, named by the first
// connection's path; a path through a descriptor that another object closed (and the
// process reused for another folder) would name another folder's file.
class folder_descriptors {
 public:
  // Takes `fd`, or closes it and gives the one already open on the same folder.
  int share(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fd;
    std::lock_guard guard(lock_);
    auto [at, added] = open_.try_emplace({st.st_dev, st.st_ino}, entry{fd, 0});
    if (!added) ::close(fd);
    ++at->second.users;
    return at->second.fd;
  }
  void release(int fd) {
    std::lock_guard guard(lock_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (it->second.fd == fd) {
        if (--it->second.users == 0) {
          ::close(fd);
          open_.erase(it);
        }
        return;
      }
    ::close(fd);
  }
  void take_for_fork() { lock_.lock(); }
  void release_after_fork() { lock_.unlock(); }
  void renew_in_child() { new (&lock_) std::mutex(); }

 private:
  struct entry {
    int fd;
    int users;
  };
  std::mutex lock_;
  std::map<std::pair<dev_t, ino_t>, entry> open_;
};

// Never destroyed: stores of a switched machine live on. Its lock is held briefly, and
// around every fork (fork_guard.h).
folder_descriptors& shared_folders() {
  static auto* folders = [] {
    auto* made = new folder_descriptors;
    detail::guard_across_fork(
        detail::fork_rank::registry_folders, [] { shared_folders().take_for_fork(); },
        [] { shared_folders().release_after_fork(); }, [] { shared_folders().renew_in_child(); });
    return made;
  }();
  return *folders;
}

}  // namespace detail::store_files

// The prepared statements of one connection.
class registry_store::statements {
 public:
  explicit statements(sqlite3* db) : db_(db) {}
  ~statements() {
    for (auto* s : all_) sqlite3_finalize(s);
  }
  bool prepare() {
    return make(meta, "SELECT name, value FROM meta") &&
           make(set_meta, "INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)") &&
           make(all_keys, "SELECT id, record FROM keys") && make(one_key, "SELECT record FROM keys WHERE id = ?1") &&
           make(changed_ids, "SELECT DISTINCT id FROM changes WHERE generation > ?1") &&
           make(put_key, "INSERT OR REPLACE INTO keys(id, record) VALUES(?1, ?2)") &&
           make(delete_key, "DELETE FROM keys WHERE id = ?1") &&
           make(log_change, "INSERT INTO changes(generation, id) VALUES(?1, ?2)") &&
           make(prune, "DELETE FROM changes WHERE generation <= ?1");
  }

  sqlite3_stmt* meta = nullptr;
  sqlite3_stmt* set_meta = nullptr;
  sqlite3_stmt* all_keys = nullptr;
  sqlite3_stmt* one_key = nullptr;
  sqlite3_stmt* changed_ids = nullptr;
  sqlite3_stmt* put_key = nullptr;
  sqlite3_stmt* delete_key = nullptr;
  sqlite3_stmt* log_change = nullptr;
  sqlite3_stmt* prune = nullptr;

 private:
  bool make(sqlite3_stmt*& out, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &out, nullptr) != SQLITE_OK) return false;
    all_.push_back(out);
    return true;
  }
  sqlite3* db_;
  std::vector<sqlite3_stmt*> all_;
};

namespace detail::store_files {

// Resets a statement when the use of it ends.
struct statement_use {
  explicit statement_use(sqlite3_stmt* s) : s(s) {}
  ~statement_use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  sqlite3_stmt* s;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

struct meta_values {
  std::int64_t format = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_id = 0;
  std::uint64_t log_floor = 0;
  std::string boot_id;
};

int read_meta(sqlite3_stmt* s, meta_values& out) {
  statement_use use(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (!name) continue;
    std::string_view n(name);
    if (n == "format") out.format = sqlite3_column_int64(s, 1);
    else if (n == "generation") out.generation = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "next_id") out.next_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "log_floor") out.log_floor = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "boot_id") {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, 1));
      out.boot_id.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
    }
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_meta(sqlite3_stmt* s, const char* name, std::int64_t value) {
  statement_use use(s);
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, value);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_meta(sqlite3_stmt* s, const char* name, const std::string& value) {
  statement_use use(s);
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_key(sqlite3_stmt* s, std::uint64_t id, const std::string& record) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
  sqlite3_bind_blob(s, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int step_with_id(sqlite3_stmt* s, std::uint64_t a, std::optional<std::uint64_t> b = std::nullopt) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(a));
  if (b) sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(*b));
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// One key's stored record, or nullopt when it has none.
int read_key(sqlite3_stmt* s, std::uint64_t id, std::optional<std::string>& out) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
  int rc = sqlite3_step(s);
  out.reset();
  if (rc == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 0));
    out.emplace(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes every key of a tree (a new store, or one taken over).
int write_all(sqlite3_stmt* s, const registry_key_node& key) {
  if (int rc = write_key(s, key.id, registry_tree::record(key)); rc != SQLITE_OK) return rc;
  for (const auto& child : key.children)
    if (int rc = write_all(s, *child); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS changes(generation INTEGER NOT NULL, id INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS changes_by_generation ON changes(generation);";

// Whether the keys table holds any row.
int any_key(sqlite3_stmt* all_keys, bool& found) {
  statement_use use(all_keys);
  int rc = sqlite3_step(all_keys);
  found = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Inside a transaction: every key of `tree` and the meta rows of a new store.
int write_new_store(registry_store::statements& prepared, const registry_tree& tree, std::uint64_t generation) {
  int rc = write_all(prepared.put_key, tree.top());
  if (rc == SQLITE_OK) rc = write_meta(prepared.set_meta, "format", kFormat);
  if (rc == SQLITE_OK) rc = write_meta(prepared.set_meta, "generation", static_cast<std::int64_t>(generation));
  if (rc == SQLITE_OK) rc = write_meta(prepared.set_meta, "next_id", static_cast<std::int64_t>(tree.next_id));
  if (rc == SQLITE_OK) rc = write_meta(prepared.set_meta, "log_floor", static_cast<std::int64_t>(generation));
  if (rc == SQLITE_OK) rc = write_meta(prepared.set_meta, "boot_id", tree.boot_id);
  return rc;
}

void unmap_shared(registry_store::shared_state* state, registry_store::shared_watch& watch) {
  if (!state) return;
  detail::unwatch_shared_mapping(watch.slot);
  watch.slot = -1;
  ::munmap(state, sizeof(registry_store::shared_state));
  // Any lock this store held through the description is released before it is closed:
  // a child forked meanwhile holds the same description, and would keep the lock.
  if (watch.fd >= 0) {
    detail::let_go_of_kept_lines(watch.fd);
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(watch.fd, F_OFD_SETLK, &whole);
    ::close(watch.fd);
  }
  watch.fd = -1;
}

}  // namespace detail::store_files

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

namespace {
// The machine's store made last (machine_store), for the folder-mode watch. A child
// forked without exec lets the parent's alone (its connection is the parent's) until
// it makes its own.
std::atomic<registry_store*> watched_store{nullptr};
}  // namespace

// Holds the store for one call of this thread (registry_store::enter_call).
class registry_store::call_guard {
 public:
  explicit call_guard(registry_store& store) : store_(store) {}
  ~call_guard() {
    if (held_) store_.leave_call();
  }
  call_guard(const call_guard&) = delete;
  call_guard& operator=(const call_guard&) = delete;
  bool enter(const timespec& deadline) { return held_ = store_.enter_call(deadline); }
  bool try_enter() {
    held_ = store_.calls_.try_lock_ahead();
    if (held_) store_.entered_call();
    return held_;
  }

 private:
  registry_store& store_;
  bool held_ = false;
};

bool registry_store::enter_call(const timespec& deadline) {
  const auto until = detail::gate_clock::time_point(std::chrono::duration_cast<detail::gate_clock::duration>(
      std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec)));
  if (!calls_.lock_ahead_until(until)) {
    if (!t_quiet)
      say_line("registry", "the store of " + folder_ + " is held beyond the wait limit (held by thread " +
                               std::to_string(calls_holder_.load(std::memory_order_relaxed)) + " of this process)");
    return false;
  }
  entered_call();
  return true;
}

void registry_store::entered_call() { calls_holder_.store(static_cast<int>(::gettid()), std::memory_order_relaxed); }

void registry_store::leave_call() {
  calls_holder_.store(0, std::memory_order_relaxed);
  calls_.unlock_ahead();
}

void registry_store::let_go_if_idle() {
  call_guard guard(*this);
  if (guard.try_enter() && db_) close_database_locked();
}

void registry_store::let_go_if_displaced() {
  call_guard guard(*this);
  if (!guard.try_enter()) return;
  bool asked = false;
  if (shared_ && shared_intact()) {
    const std::uint32_t asks = shared_->take_back_asks.load(std::memory_order_acquire);
    asked = asks != std::exchange(take_back_asks_seen_, asks);
  }
  // A take-back that renamed all three files over asks nothing: the files themselves
  // are looked at too.
  if (db_ && (asked || check_files_locked() != ERROR_SUCCESS)) close_database_locked();
  // The store.sync this store maps (its writers' lock taken through that descriptor) and
  // the store.changed it holds, once no longer at their names or another account's (a
  // take-back put the owner's in their place): let go of, with everything the store
  // holds, so that an idle process keeps none of them; the next call maps the files at
  // the names. Under the store's mutex, between calls: no call of this process is using
  // the mapping or holds the writers' lock through it.
  const auto displaced = [this](const char* name, int held) {
    struct stat mine {}, named {};
    if (held < 0 || ::fstat(held, &mine) != 0) return false;
    return ::fstatat(folder_fd_, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != mine.st_dev ||
           named.st_ino != mine.st_ino || (mine.st_uid != owner_.uid && mine.st_uid != 0);
  };
  if ((shared_ && displaced("store.sync", shared_watch_.fd)) ||
      (changed_fd_ >= 0 && displaced("store.changed", changed_fd_))) {
    if (db_) close_database_locked();
    opened_ = false;
    unmap_shared(shared_, shared_watch_);
    shared_ = nullptr;
    if (changed_fd_ >= 0) ::close(std::exchange(changed_fd_, -1));
  }
}

registry_store& registry_store::machine_store() {
  // Kept when the machine changes: a thread the previous test left running (a
  // watcher, a sampler) may still be inside a call on it.
  // A child forked without exec makes its own (per_machine.h): its own connection, and
  // descriptors of the store's files through which it takes the writers' lock itself.
  // The parent's is left as it is, its mutex perhaps held by a thread the child does not
  // have, and its connection never used there, nor closed.
  static auto& store = detail::make_per_machine<registry_store>(
      [] {
        static const bool forgotten_in_child = (detail::start_afresh_in_child([] { watched_store.store(nullptr); }), true);
        (void)forgotten_in_child;
        const machine& m = machine::current();
        auto* s = new registry_store(m.held_path("registry"), {}, m.root() + "/registry");
        // The store the watch lets go of at a change of the folder's mode: the current
        // machine's (stores are never destroyed, so an older one is still safe to use).
        watched_store.store(s, std::memory_order_release);
        set_machine_mode_change_handler([] {
          if (registry_store* watched = watched_store.load(std::memory_order_acquire)) watched->let_go_if_idle();
        });
        set_machine_look_handler([] {
          if (registry_store* watched = watched_store.load(std::memory_order_acquire)) watched->let_go_if_displaced();
        });
        // Made at the first use, inside the registry function that first used the store:
        // within that function's deadline.
        const registry_function_deadline deadline;
        ensure_registry_machine_facts(*s);
        return s;
      },
      detail::per_machine<registry_store>::on_switch::keep);
  return store.get();
}

registry_store::registry_store(std::string folder, std::string boot_id, std::string shown)
    : folder_(shown.empty() ? folder : std::move(shown)),
      boot_id_(boot_id.empty() ? current_boot_id() : std::move(boot_id)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  open_folder(std::move(folder));
}

// Opens the folder's parent (the machine folder) by its path, which may lead through
// links, then the folder from it without following a link: whoever may write the
// machine folder could have put one there. A link leaves the object without a folder:
// every call fails with ERROR_ACCESS_DENIED.
void registry_store::open_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto cut = path.rfind('/');
  const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const int machine_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat machine_folder {};
  if (machine_fd < 0 || ::fstat(machine_fd, &machine_folder) != 0) {
    if (machine_fd >= 0) ::close(machine_fd);
    throw std::runtime_error("cannot use the registry folder " + folder_);
  }
  owner_ = {::geteuid() != machine_folder.st_uid, machine_folder.st_uid, machine_folder.st_gid,
            machine_folder.st_mode & 07777};
  makes_files_ = ::geteuid() == 0 || !owner_.other_uid;
  const int fd = ::openat(machine_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool link =
      fd < 0 && ::fstatat(machine_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  // Kept: each call looks at it with fstat, which no folder mode can refuse.
  machine_fd_ = machine_fd;
  if (link) {
    say_once(folder_, "the registry folder " + folder_ + " is a link; the registry is not used through it");
    return;
  }
  // A registry folder that is neither the machine folder's owner's nor root's (another
  // account made it, or put it there in place of the machine's) is not the machine's.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != machine_folder.st_uid && st.st_uid != 0) {
    ::close(fd);
    ::close(std::exchange(machine_fd_, -1));
    throw std::runtime_error(not_the_machines(folder_, st.st_uid));
  }
  if (fd < 0 || ::faccessat(fd, ".", W_OK, 0) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(std::exchange(machine_fd_, -1));
    throw std::runtime_error("cannot use the registry folder " + folder_);
  }
  folder_fd_ = shared_folders().share(fd);
  // A machine opened after this account made the store: its files become as open as
  // the machine folder.
  share_files_in(folder_fd_, owner_.folder_mode, owner_.gid);
}

std::string registry_store::through_folder(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + name;
}

std::string registry_store::changed_path() const {
  return folder_fd_ < 0 ? std::string() : through_folder("store.changed");
}

registry_store::~registry_store() {
  statements_.reset();
  // A connection to files no longer at their names copies nothing into them at its close.
  if (db_ && (moved_ || foreign_ || database_moved_locked()))
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (db_) sqlite3_close_v2(db_);
  unmap_shared(shared_, shared_watch_);
  if (changed_fd_ >= 0) ::close(changed_fd_);
  if (folder_fd_ >= 0) shared_folders().release(folder_fd_);
  if (machine_fd_ >= 0) ::close(machine_fd_);
  forget_fit(this);
}


// True while the mapped store.sync is the one this process mapped, whole, of this
// boot, not replaced by another process (retired), its counter within its bound, and
// not cut short under this one (its zeros then fail the checks too). Reads shared
// memory only.
bool registry_store::shared_intact() const {
  return !shared_watch_.cut.load() && shared_->magic == kSharedMagic && shared_->device == shared_device_ && shared_->inode == shared_inode_ &&
         names_this_boot(*shared_) && shared_->generation.load(std::memory_order_acquire) <= kLastGeneration;
}

// Takes the writers' lock (detail::lock_file_byte: the kernel's lock on store.sync's
// byte 0, through this store's own descriptor of the file; the store's mutex keeps
// this process's threads apart first) until the call's deadline has passed. A holder
// that ends frees the lock with its process; one that ended inside its section left
// the database as a transaction leaves it (committed whole or not at all), and the
// file is checked as at every lock: once held, the file must still be the folder's
// store.sync, whole, of this boot and not retired (shared_intact); otherwise the lock
// is released and the file mapped again (made again when it is damaged). A mapping cut
// short under the wait is damage: store.sync is made again. A holder that keeps the
// lock past the limit is a live one: ERROR_TIMEOUT.
LONG registry_store::lock_writer(bool say_holder) {
  const timespec deadline = call_deadline_;
  int remade = 0;
  for (;;) {
    if (writer_line_stale()) {
      writer_line_ = std::make_unique<detail::fair_line>(shared_watch_.fd, kLinePlacesAt, kLineAt);
      writer_line_fd_ = shared_watch_.fd;
      writer_line_device_ = shared_device_;
      writer_line_inode_ = shared_inode_;
    }
    const detail::file_byte_lock lock{shared_watch_.fd, kWriterByte, &shared_->lock, &shared_watch_.cut,
                                      writer_line_.get()};
    bool died_inside = false;
    bool damaged = false;
    switch (detail::lock_file_byte(lock, deadline, died_inside)) {
      case detail::shared_lock_outcome::held:
        if (shared_intact()) return status(ERROR_SUCCESS);
        detail::unlock_file_byte(lock);
        break;
      case detail::shared_lock_outcome::timed_out:
        if (!t_quiet && say_holder)
          say_line("registry", "the writers' lock of " + folder_ + "/store.sync is held beyond the wait limit (held by " +
                                   lock_holder_text(shared_watch_.fd, lock_request::ofd, F_WRLCK, kWriterByte, 1) + ")");
        return status(ERROR_TIMEOUT);
      case detail::shared_lock_outcome::failed: return status(ERROR_REGISTRY_IO_FAILED);
      case detail::shared_lock_outcome::damaged:
        damaged = true;
        if (++remade > 2) return status(ERROR_REGISTRY_IO_FAILED);
        break;
    }
    if (LONG s = attach_shared_locked(damaged); s != ERROR_SUCCESS) {
      opened_ = false;
      return s;
    }
    if (!before(monotonic_now(), deadline)) return status(ERROR_TIMEOUT);
  }
}

bool registry_store::writer_line_stale() const {
  return !writer_line_ || writer_line_fd_ != shared_watch_.fd || writer_line_device_ != shared_device_ ||
         writer_line_inode_ != shared_inode_;
}

std::uint64_t registry_store::shared_generation() const { return shared_->generation.load(); }

void registry_store::set_shared_generation(std::uint64_t generation) {
  shared_->generation.store(generation, std::memory_order_release);
}

void registry_store::ask_holders_to_let_go() { shared_->take_back_asks.fetch_add(1); }

// The lock is released whatever the file went through meanwhile: the kernel's lock
// holds nothing in it, and a mapping cut short takes the words' stores on zero pages.
void registry_store::unlock_writer() {
  // A line taken through a store.sync mapped before is let go of with its description
  // (the kernel frees the place's lock): the turn is passed over it.
  if (writer_line_stale()) writer_line_.reset();
  detail::unlock_file_byte({shared_watch_.fd, kWriterByte, &shared_->lock, &shared_watch_.cut, writer_line_.get()});
}

void registry_store::wake_watchers(std::uint64_t generation) {
  if (changed_fd_ < 0) return;
  [[maybe_unused]] ssize_t n = ::pwrite(changed_fd_, &generation, sizeof generation, 0);
}

void registry_store::forget_locked() {
  tree_.reset();
  generation_ = 0;
}

LONG registry_store::refuse(const std::string& file, const std::string& problem, advice what_to_do) {
  // What SQLite read through a cut shared index is no sign of damage.
  if (index_cut()) return status(ERROR_REGISTRY_IO_FAILED);
  // Nor is what an account the machine no longer admits can't reach.
  if (LONG s = refused_now_locked(); s != ERROR_SUCCESS) return s;
  damage_ = "the registry file " + file + " " + problem;
  // Removal is advised only here, where the file's content or kind was found damaged, and
  // only after the copy to keep first.
  if (what_to_do == advice::remove_file)
    damage_ += "; keep a copy of it first (cp -a " + file + " " + file + ".kept), then remove " + file +
               " (it holds no keys and is made again)";
  else
    damage_ += "; keep a copy of the folder first (cp -a " + folder_ + " " + folder_ +
               ".kept), then restore the file from a backup, or remove the folder " + folder_ +
               " to start with an empty registry";
  say_once(file, damage_);
  // Nothing is written to a damaged database, not even the log copied in at the close.
  if (db_ && file == folder_ + "/store.db") sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return status(ERROR_REGISTRY_CORRUPT);
}

// The registry's error for an SQLite result: a result that means a damaged database
// (malformed, not a database, a schema format no engine reads) takes the one path
// that names the file; I/O errors, a full disk and busy time-outs say nothing.
LONG registry_store::sql_failure(int rc, DWORD otherwise) {
  if (index_cut()) return status(ERROR_REGISTRY_IO_FAILED);
  const int primary = rc & 0xFF;
  // Another process's lock, past the busy time-out (SQLITE_LOCKED is this process's own).
  if (primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL) say_database_holder();
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
    return refuse(folder_ + "/store.db", std::string("is damaged (") + sqlite3_errstr(rc) + ")");
  if (primary == SQLITE_ERROR && db_ && std::strcmp(sqlite3_errmsg(db_), "unsupported file format") == 0)
    return refuse(folder_ + "/store.db", "is damaged (unsupported file format)");
  return sql_error(rc, otherwise);
}

// SQLite's locks (POSIX locks): on store.db-shm the log's writer (byte 120), its
// checkpointer and recoverer (121, 122) and its readers' marks (123 to 127); on store.db
// its pending, reserved and shared bytes. The first one held by another process is named.
void registry_store::say_database_holder() {
  struct place {
    const char* file;
    off_t start;
    off_t length;
  };
  constexpr place places[] = {{"store.db-shm", 120, 1},
                              {"store.db-shm", 121, 2},
                              {"store.db-shm", 123, 5},
                              {"store.db", 0x40000000, 512}};
  std::string holder = describe(lock_holder{});
  for (const place& p : places) {
    const int fd = ::openat(folder_fd_, p.file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const lock_holder found = find_lock_holder(fd, lock_request::posix, F_WRLCK, p.start, p.length);
    ::close(fd);
    if (found.found != lock_holder::state::none) {
      holder = describe(found);
      break;
    }
  }
  // Once per holder in a process: a call meets the time-out at each statement it retries.
  say_once(folder_ + "/store.db locked by " + holder,
           "the registry's database " + folder_ + "/store.db is locked beyond the wait limit (held by " + holder + ")");
}

LONG registry_store::name_unusable_file_locked(LONG result) {
  if (result == status(ERROR_ACCESS_DENIED) && !makes_files_ && judged_ && !admitted_) {
    let_go_locked();
    return result;
  }
  // A file this account can't read or write: first whether the machine still admits it.
  if ((result == ERROR_REGISTRY_IO_FAILED || result == ERROR_CANTWRITE || result == ERROR_CANTREAD) &&
      damage_.empty())
    if (LONG s = refused_now_locked(); s != ERROR_SUCCESS) {
      let_go_locked();
      return s;
    }
  if ((result != ERROR_REGISTRY_IO_FAILED && result != ERROR_CANTWRITE && result != ERROR_CANTREAD) ||
      !damage_.empty() || folder_fd_ < 0)
    return result;
  // The store's files (SQLite's log and index beside the database): every account of an
  // opened machine writes them, and one that an earlier build let an account make under a
  // umask that kept others out fails every other account's calls.
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"}) {
    struct stat st {};
    if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool usable = S_ISREG(st.st_mode) && ::faccessat(folder_fd_, name, R_OK | W_OK, AT_EACCESS) == 0;
    if (usable) continue;
    damage_ = "the registry file " + folder_ + "/" + name + " belongs to " + account_of(st.st_uid) +
              (S_ISREG(st.st_mode) ? " and this account can't read and write it" : " and is not a regular file");
    if (st.st_uid != ::geteuid()) damage_ += "; its owner or the machine folder's owner can let this account use it";
    say_once(folder_ + "/" + name, damage_ + " (error " + std::to_string(result) + ")");
    break;
  }
  return result;
}

std::string registry_store::damage() {
  call_guard guard(*this);
  if (!guard.enter(call_deadline_from_now())) return std::string();
  return damage_;
}

// Maps store.sync, making it when it is absent and making it again when what it
// holds is not a shared state made as this file in this boot, or when the lock call
// on the file mapped so far failed (`lock_damaged`). It holds nothing that can't be
// made again: the writers' lock (free between calls) and the change counter, which
// starts again at the store's own generation. That is read under the store's write
// lock, so no commit is on its way meanwhile that the new counter would not count.
// A file of another boot, another inode or an earlier layout is made again without a
// word: a copy, a restore or a lost boot, not damage.
LONG registry_store::attach_shared_locked(bool lock_damaged) {
  const std::string name = "store.sync";
  const std::string path = folder_ + "/" + name;
  const sync_identity failed{shared_device_, shared_inode_};
  unmap_shared(shared_, shared_watch_);
  shared_ = nullptr;
  sync_identity identity;
  std::uint64_t counter = 0;
  stale_kind why = stale_kind::none;
  // Another account's process uses only the owner's or root's file.
  if (!makes_files_ && foreign_file("store.sync")) return unmade_locked(name, foreign_problem(folder_fd_, name));
  // The file whose lock failed is damaged, unless another process made it again meanwhile.
  const auto look = [&] {
    sync_file found = map_shared_state(folder_fd_, name, shared_, identity, counter, shared_watch_, &why);
    if (found == sync_file::valid && lock_damaged && identity == failed) {
      unmap_shared(shared_, shared_watch_);
      shared_ = nullptr;
      found = sync_file::invalid;
    }
    return found;
  };
  const auto mapped = [&] {
    shared_device_ = identity.device;
    shared_inode_ = identity.inode;
    take_back_asks_seen_ = shared_->take_back_asks.load(std::memory_order_acquire);
    return status(ERROR_SUCCESS);
  };
  // Another account's process makes no store.sync: it brings one of another boot or inode
  // to this boot in place, and answers anything else with the line of a file the owner's
  // next use makes again.
  const auto unmade_sync = [&](sync_file found) {
    const char* problem = found == sync_file::absent                  ? "is missing"
                          : found == sync_file::invalid                ? "is damaged or cut short"
                          : look_at_entry(folder_fd_, name) == store_entry::not_regular ? "is not a regular file"
                          : found == sync_file::unusable               ? "can't be opened and mapped by this account"
                          : why == stale_kind::retired                 ? "is retired (its replacement was cut short)"
                                                                       : "is of an earlier layout";
    return unmade_locked(name, problem);
  };
  sync_file found = look();
  if (found == sync_file::valid) return mapped();
  // One this process can't open may be one just placed, not yet as open as the folder
  // (or given to the owner): its maker does both before it lets go of the folder lock.
  if (!makes_files_ && found != sync_file::unusable && (found != sync_file::stale || why != stale_kind::boot_or_inode))
    return unmade_sync(found);
  folder_lock lock;
  if (LONG s = lock.take(folder_fd_, call_deadline_, folder_); s != ERROR_SUCCESS) return s;
  // Another process may have made it while this one waited.
  found = look();
  if (found == sync_file::valid) return mapped();
  if (found == sync_file::unusable) return makes_files_ ? status(ERROR_REGISTRY_IO_FAILED) : unmade_sync(found);
  if (!makes_files_ && (found != sync_file::stale || why != stale_kind::boot_or_inode)) return unmade_sync(found);
  // Without a database to ask, the counter of a file that is only stale is kept: it
  // tells whether the store held keys.
  std::uint64_t generation = found == sync_file::stale && counter != kRetired ? counter : 0;
  struct end_transaction {
    sqlite3* db = nullptr;
    ~end_transaction() {
      if (db) exec(db, "ROLLBACK");
    }
  } transaction;
  if (db_) {
    generation = 0;
    int rc = exec(db_, "BEGIN IMMEDIATE");
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
      if ((rc & 0xFF) == SQLITE_BUSY) say_database_holder();
      return status(ERROR_TIMEOUT);
    }
    // A database that can't be read here is refused later; its counter starts at 0.
    if (rc == SQLITE_OK) {
      transaction.db = db_;
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = 'generation'", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        generation = static_cast<std::uint64_t>(std::max<std::int64_t>(sqlite3_column_int64(s, 0), 0));
      sqlite3_finalize(s);
    }
  }
  if (!makes_files_) {
    // Written through its descriptor: the file stays the owner's, at its name.
    const int error = restamp_shared_state(folder_fd_, name, generation, owner_.uid);
    if (transaction.db) exec(std::exchange(transaction.db, nullptr), "ROLLBACK");
    if (error == ENOSPC || error == EDQUOT) return status(ERROR_DISK_FULL);
    if (error != 0) return unmade_locked(name, std::string("can't be brought to this boot (") + std::strerror(error) + ")");
    if (map_shared_state(folder_fd_, name, shared_, identity, counter, shared_watch_) != sync_file::valid)
      return status(ERROR_REGISTRY_IO_FAILED);
    return mapped();
  }
  // Made whole under a temporary name, then put in place. A process that mapped the
  // replaced file sees the counter retired here (and a damaged file's damage in its
  // own mapping) and maps the new file on its next call that looks past its copy; a
  // writer waiting for its lock looks at every turn of its wait.
  // One cut short in place (truncated) under processes that map it is made again
  // too: their mappings are watched, so their next look reads zeros instead of
  // faulting, and the zeros are no valid state. Not covered: a store.sync removed or
  // replaced from outside while processes map it (they keep the file they mapped
  // until they wait for its lock). It is not a file to edit. (SQLite's store.db-shm
  // cut short under a connection is met by the store's VFS: the call fails or its
  // commit stands, and the connection is opened again; see settle_cut_index_locked.)
  // A full disk (or quota) in the making or the placing is ERROR_DISK_FULL: the next
  // call tries again.
  // Given to the owner and made as open as the machine folder once it has its name (under
  // the folder lock, which another account's process takes before it looks again at a
  // store.sync it can't open).
  const std::string temp = temporary_name(name);
  detail::fd_holder made;
  int error = write_shared_state(folder_fd_, temp, generation, made, reserve_sync_);
  if (!error && found != sync_file::absent) retire_shared_state(folder_fd_, name);
  if (!error) {
    give_temporary_to_owner(owner_, made.get(), folder_ + "/" + temp);
    bool placed = false;
    if (found == sync_file::absent) {
      placed = ::renameat2(folder_fd_, temp.c_str(), folder_fd_, name.c_str(), RENAME_NOREPLACE) == 0;
      if (!placed && errno == EEXIST) {
        // Another process's, placed meanwhile: that one is mapped.
        placed = true;
        made.reset();
      }
    } else {
      placed = ::renameat(folder_fd_, temp.c_str(), folder_fd_, name.c_str()) == 0;
    }
    if (!placed) error = errno;
    if (placed && made.get() >= 0) open_placed_file(owner_, made.get(), path);
  }
  made.reset();
  ::unlinkat(folder_fd_, temp.c_str(), 0);
  if (error == ENOSPC || error == EDQUOT) return status(ERROR_DISK_FULL);
  if (error || map_shared_state(folder_fd_, name, shared_, identity, counter, shared_watch_) != sync_file::valid)
    return status(ERROR_REGISTRY_IO_FAILED);
  if (found == sync_file::invalid && !t_sync_taken_back)
    say_once(path, "the registry file " + path + " was damaged and has been made again");
  return mapped();
}

// What a new store holds: the content of a store file of the earlier format, or the
// top and its two hives.
LONG registry_store::first_content_locked(std::unique_ptr<registry_tree>& tree, bool& took_over) {
  took_over = false;
  const std::string old_store = folder_ + "/store";
  struct stat st {};
  if (::fstatat(folder_fd_, "store", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    tree = fresh_tree(boot_id_);
    return ERROR_SUCCESS;
  }
  auto bytes = read_regular_file(folder_fd_, "store");
  if (bytes) tree = registry_tree::parse(*bytes);
  if (!tree) return refuse(old_store, "is damaged and can't be taken over");
  took_over = true;
  return ERROR_SUCCESS;
}

// The files of the earlier format are no longer read once the store holds their content.
void registry_store::remove_earlier_files() {
  for (const char* name : {"store", "store.tmp", "lock"}) ::unlinkat(folder_fd_, name, 0);
}

// Makes store.db when it is absent, or empty from a first initialisation cut short:
// a temporary file is initialised whole and closed, then put in place (renamed with
// RENAME_NOREPLACE, which never replaces a store another process placed meanwhile and
// leaves the file one link), so no process
// ever opens a store half made. Then opens it and switches it to WAL mode.
LONG registry_store::create_store_locked() {
  if (!makes_files_) return unmade_locked("store.db", "is missing or empty");
  if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) return locked;
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};
  const std::string db_path = folder_ + "/store.db";
  struct stat st {};
  const bool present = ::fstatat(folder_fd_, "store.db", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return status(ERROR_REGISTRY_IO_FAILED);
  if (present && !S_ISREG(st.st_mode)) return refuse(db_path, "is not a regular file");
  sweep_writer_leftovers();
  if (!present || st.st_size == 0) {
    // Absent or empty: damage when the store shows that it held keys, else a new
    // store or a first initialisation cut short. Decided here, under the lock and
    // after looking again, since another process may be making the store (and
    // have counted its first generation) meanwhile; before anything is written.
    if (size_of(folder_fd_, "store.db-wal") > 0 || shared_->generation.load() > 0)
      return refuse(db_path, present ? "is empty although the registry held keys"
                                     : "is missing although the registry held keys");
    std::unique_ptr<registry_tree> tree;
    bool took_over = false;
    if (LONG s = first_content_locked(tree, took_over); s != ERROR_SUCCESS) return s;
    const std::uint64_t generation = shared_->generation.load() + 1;
    const std::string temp = temporary_name("store.db");
    struct remove_at_end {
      int folder;
      std::string name;
      ~remove_at_end() {
        ::unlinkat(folder, name.c_str(), 0);
        ::unlinkat(folder, (name + "-journal").c_str(), 0);
      }
    } temp_file{folder_fd_, temp};
    // Made as open as the machine folder only once it is in place (a temporary a kill
    // leaves is no file another account may write or link); its descriptor, which holds
    // no lock, is closed before the store is opened (closing a descriptor of a file drops
    // this process's POSIX locks on it, SQLite's too).
    detail::fd_holder made(::openat(folder_fd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (made.get() < 0) return status(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_REGISTRY_IO_FAILED);
    give_temporary_to_owner(owner_, made.get(), folder_ + "/" + temp);
    if (LONG s = initialise_store(through_folder(temp), *tree, generation); s != ERROR_SUCCESS) return s;
    // An empty store.db of a first initialisation cut short is replaced: every process
    // looks at it under this lock, and none opens an empty one.
    const bool placed = present ? ::renameat(folder_fd_, temp.c_str(), folder_fd_, "store.db") == 0
                                : ::renameat2(folder_fd_, temp.c_str(), folder_fd_, "store.db", RENAME_NOREPLACE) == 0;
    if (!placed && (present || errno != EEXIST)) return status(ERROR_REGISTRY_IO_FAILED);
    if (placed) open_placed_file(owner_, made.get(), db_path);
    made.reset();
    if (placed) {
      shared_->generation.store(generation);
      if (took_over) remove_earlier_files();
    }
  }
  int rc = open_existing_database(through_folder("store.db"), db_, &call_deadline_);
  if (rc != SQLITE_OK) return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
  rc = exec(db_, "PRAGMA journal_mode=WAL");
  return rc == SQLITE_OK ? status(ERROR_SUCCESS) : sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
}

// Writes a whole new store to the (empty) database file at `path`.
LONG registry_store::initialise_store(const std::string& path, const registry_tree& tree,
                                      std::uint64_t generation) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           descriptor_vfs());
  struct close_at_end {
    sqlite3*& db;
    ~close_at_end() { sqlite3_close_v2(db); }
  } closer{db};
  // No journal file beside it: a failed initialisation discards the whole file.
  if (rc == SQLITE_OK) rc = exec(db, "PRAGMA journal_mode=MEMORY");
  if (rc == SQLITE_OK) rc = exec(db, "BEGIN");
  if (rc == SQLITE_OK) rc = exec(db, kSchema);
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
  statements prepared(db);
  if (!prepared.prepare()) return sql_error(sqlite3_errcode(db), ERROR_CANTWRITE);
  rc = write_new_store(prepared, tree, generation);
  if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
  return ERROR_SUCCESS;
}

// Under the writers' lock: whether the files, read without SQLite, are those of a
// store never initialised: store.db at most one page long (the page size its header
// gives), no write-ahead log with anything in it, and no generation counted in
// store.sync. SQLite reads the database through the shared index (store.db-shm),
// whose page-to-frame tables no checksum covers: a garbled index can show it a page
// 1 without tables or a meta table without the format row of a store that holds
// keys, with no error. Only these files tell a new store from such a misreading.
bool registry_store::new_store_locked() const {
  const int fd = ::openat(folder_fd_, "store.db", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char header[100] = {};
  const bool stated = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read_header = stated && st.st_size >= static_cast<off_t>(sizeof header) &&
                           ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!stated) return false;
  if (st.st_size > 0) {
    if (!read_header) return false;
    // The page size: a power of two from 512 to 32768, or 1 for 65536.
    const unsigned size_field = static_cast<unsigned>(header[16]) << 8 | header[17];
    const unsigned page = size_field == 1 ? 65536u : size_field;
    if (page < 512 || (page & (page - 1)) != 0 || st.st_size > static_cast<off_t>(page)) return false;
  }
  return size_of(folder_fd_, "store.db-wal") == 0 && shared_->generation.load() == 0;
}

// A store whose database has no tables, or no format row and no key: another
// process may have made the store meanwhile; else it is a store never initialised
// (made by an earlier version whose first initialisation was cut short), brought to a
// new store in place, when its files say so (new_store_locked), and damage otherwise,
// left as it is.
LONG registry_store::initialise_in_place_locked() {
  if (!makes_files_) return unmade_locked("store.db", "holds no store (it was never initialised)");
  if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) return locked;
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};
  if (database_moved_locked()) return status(ERROR_REGISTRY_IO_FAILED);
  if (!new_store_locked()) {
    // Nothing is written: looked at again under the lock, read only.
    statements made(db_);
    meta_values meta;
    if (int rc = exec(db_, "BEGIN"); rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
    const bool read = made.prepare() && read_meta(made.meta, meta) == SQLITE_OK;
    exec(db_, "COMMIT");
    return read && misread_ == misread::none && meta.format == kFormat ? status(ERROR_SUCCESS)
                                                                       : status(ERROR_REGISTRY_CORRUPT);
  }
  int rc = exec(db_, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
  struct rollback_unless_done {
    sqlite3* db;
    bool done = false;
    ~rollback_unless_done() {
      if (!done) exec(db, "ROLLBACK");
    }
  } transaction{db_};
  if ((rc = exec(db_, kSchema)) != SQLITE_OK) return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
  statements prepared(db_);
  if (!prepared.prepare()) return status(ERROR_REGISTRY_CORRUPT);
  meta_values meta;
  bool has_keys = false;
  if ((rc = read_meta(prepared.meta, meta)) != SQLITE_OK || (rc = any_key(prepared.all_keys, has_keys)) != SQLITE_OK)
    return sql_failure(rc, ERROR_CANTREAD);
  if (misread_ != misread::none) meta.format = 0, has_keys = false;
  // Looked at again under the lock: another process may have made the store.
  if (meta.format == kFormat) return status(ERROR_SUCCESS);
  if (meta.format > kFormat || has_keys) return status(ERROR_REGISTRY_CORRUPT);
  std::unique_ptr<registry_tree> tree;
  bool took_over = false;
  if (LONG s = first_content_locked(tree, took_over); s != ERROR_SUCCESS) return s;
  if (shared_->generation.load() >= kLastGeneration) return refuse_counter_at_bound(0);
  const std::uint64_t generation = shared_->generation.load() + 1;
  if ((rc = write_new_store(prepared, *tree, generation)) != SQLITE_OK) return sql_failure(rc, ERROR_CANTWRITE);
  shared_->generation.store(generation);
  if ((rc = exec(db_, "COMMIT")) != SQLITE_OK) return sql_failure(rc, ERROR_CANTWRITE);
  transaction.done = true;
  if (took_over) remove_earlier_files();
  return ERROR_SUCCESS;
}

// Checks that store.db holds a store of this format. A store is new only while it
// holds no key: a database with keys and no valid format is damage, as is one whose
// tables don't have the columns this code reads (a damaged schema) or whose header
// no longer lets it be written.
LONG registry_store::check_store_locked() {
  int rc = exec(db_, "PRAGMA synchronous=NORMAL");
  if (rc != SQLITE_OK) return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
  auto prepared = std::make_unique<statements>(db_);
  const bool misread_tables = misread_ == misread::no_tables;
  if (misread_tables || !prepared->prepare()) {
    rc = sqlite3_errcode(db_);
    if (!misread_tables &&
        ((rc & 0xFF) != SQLITE_ERROR || std::strcmp(sqlite3_errmsg(db_), "unsupported file format") == 0))
      return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
    // The statements name tables and columns that are not there: no tables at all
    // is a database never initialised (when its files say so, see
    // initialise_in_place_locked), anything else a damaged schema.
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
    std::int64_t tables = -1;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) tables = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (misread_tables && tables > 0) tables = 0;
    if (tables < 0) return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
    if (tables > 0) return refuse(folder_ + "/store.db", "is damaged (its tables are not those of a registry)");
    if (LONG s = initialise_in_place_locked(); s != ERROR_SUCCESS) return s;
    prepared = std::make_unique<statements>(db_);
    if (!prepared->prepare()) return sql_failure(sqlite3_errcode(db_), ERROR_REGISTRY_IO_FAILED);
  }
  meta_values meta;
  bool has_keys = false;
  if ((rc = exec(db_, "BEGIN")) != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
  rc = read_meta(prepared->meta, meta);
  if (misread_ != misread::none) meta.format = 0;
  if (rc == SQLITE_OK && meta.format != kFormat) rc = any_key(prepared->all_keys, has_keys);
  if (misread_ != misread::none) has_keys = false;
  exec(db_, "COMMIT");
  if (rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
  if (meta.format != kFormat) {
    if (meta.format > kFormat || has_keys)
      return refuse(folder_ + "/store.db", "is damaged (it holds keys but no valid format)");
    if (LONG s = initialise_in_place_locked(); s != ERROR_SUCCESS) return s;
  }
  // A write format version this code does not know (a damaged header byte) lets
  // SQLite open the store for reading only: a damaged store fails every call.
  if (sqlite3_db_readonly(db_, "main") == 1 && ::faccessat(folder_fd_, "store.db", W_OK, AT_SYMLINK_NOFOLLOW) == 0)
    return refuse(folder_ + "/store.db", "is damaged (its header does not allow writing)");
  // A store left in rollback-journal mode (its maker killed between placing it and
  // switching it) is switched to WAL mode under the writers' lock. A switch that
  // fails (a full disk, the lock or the database busy past the wait) leaves the
  // store as it is, to be tried again at the next open; only damage fails the call.
  sqlite3_stmt* mode = nullptr;
  bool wal = true;
  // A connection that may only read (no write permission) can't switch it.
  if (sqlite3_db_readonly(db_, "main") == 0 &&
      sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW)
    if (const auto* text = sqlite3_column_text(mode, 0))
      wal = std::strcmp(reinterpret_cast<const char*>(text), "wal") == 0;
  sqlite3_finalize(mode);
  // Another account's process never switches the journal mode, nor writes a store in
  // rollback mode (that would make store.db-journal).
  if (!wal && !makes_files_) return unmade_locked("store.db", "is in rollback-journal mode");
  if (!wal) {
    // A lock wait that cost the shared state fails the open, as anywhere else.
    if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) {
      if (!shared_) return locked;
    } else {
      // A connection that opened store.db just before the owner's process put a new one in
      // its place (take_back_database_locked) finds the old file in rollback mode. It never
      // switches that file to WAL mode: the log and index are named after store.db, so
      // they would be the new file's too. It opens the store again instead.
      if (database_moved_locked()) {
        unlock_writer();
        return status(ERROR_REGISTRY_IO_FAILED);
      }
      rc = exec(db_, "PRAGMA journal_mode=WAL");
      unlock_writer();
      if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB)
        return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
    }
  }
  statements_ = std::move(prepared);
  return ERROR_SUCCESS;
}

// A store.sync damaged or replaced since it was mapped is mapped again. Called where
// a call looks past its copy of the tree: a damaged counter differs from the copy's
// generation (or was retired by the process that replaced the file).
LONG registry_store::check_shared_locked() {
  if (shared_intact()) return ERROR_SUCCESS;
  LONG s = attach_shared_locked();
  // Without a shared state the store is opened again on the next call.
  if (s != ERROR_SUCCESS) opened_ = false;
  return s;
}

LONG registry_store::open_locked() {
  // One look at the machine folder at each call (fstat of the descriptor kept of it, which
  // no folder mode can refuse): the mode this call's decisions take (an opened machine's
  // store files are as open as the folder), whether the store's files must be fitted to
  // it, and, for another account's process, whether the machine still admits it.
  struct stat machine_folder {};
  bool fit = false;
  if (machine_fd_ >= 0 && ::fstat(machine_fd_, &machine_folder) == 0) {
    const bool changed = (machine_folder.st_mode & 07777) != owner_.folder_mode;
    owner_.folder_mode = machine_folder.st_mode & 07777;
    if (!makes_files_)
      if (LONG s = check_admitted_locked(machine_folder); s != ERROR_SUCCESS) return s;
    fit = fit_pending(this, changed);
  }
  if (!opened_) {
    LONG s = open_store_locked();
    if (s == ERROR_SUCCESS) {
      opened_ = true;
    } else {
      if (s == status(ERROR_REGISTRY_CORRUPT) && damage_.empty()) refuse(folder_ + "/store.db", "is damaged");
      return s;
    }
  }
  if (!fit) return ERROR_SUCCESS;
  // On an opened machine the store's files are as open as the folder.
  if (shared_mode(owner_.folder_mode, shared_place::file) != 0) {
    share_files_in(folder_fd_, owner_.folder_mode, owner_.gid);
    fit_done(this, true);
    return ERROR_SUCCESS;
  }
  // On a closed one this account's files (root's process: the owner's too) that an opened
  // machine made as open as the folder become 0600: a hard link another account made to
  // one meanwhile opens nothing now. Another account's process changes nothing.
  if (makes_files_) narrow_files_in(folder_fd_, ::geteuid(), owner_.uid);
  fit_done(this, true);
  return ERROR_SUCCESS;
}

LONG registry_store::check_admitted_locked(const struct stat& machine_folder) {
  if (!judged_ || (machine_folder.st_mode & 07777) != judged_mode_ ||
      machine_folder.st_ctim.tv_sec != judged_change_.tv_sec ||
      machine_folder.st_ctim.tv_nsec != judged_change_.tv_nsec) {
    judged_ = true;
    judged_mode_ = machine_folder.st_mode & 07777;
    judged_change_ = machine_folder.st_ctim;
    admitted_ = may_use_machine_folder(machine_fd_, this_process_user());
  }
  if (admitted_) return ERROR_SUCCESS;
  let_go_locked();
  const std::string machine_path = folder_.substr(0, folder_.rfind('/'));
  damage_ = not_opened_to_this_account(machine_path.empty() ? "/" : machine_path, owner_.uid,
                                       machine_folder.st_mode);
  say_once(machine_path + " (refused)", damage_);
  return status(ERROR_ACCESS_DENIED);
}

void registry_store::let_go_locked() {
  // Everything of the store let go: the connection without the checkpoint at its close,
  // store.sync unmapped, store.changed closed.
  if (db_) close_database_locked();
  opened_ = false;
  unmap_shared(shared_, shared_watch_);
  shared_ = nullptr;
  if (changed_fd_ >= 0) ::close(std::exchange(changed_fd_, -1));
}

LONG registry_store::refused_now_locked() {
  struct stat machine_folder {};
  if (makes_files_ || machine_fd_ < 0 || ::fstat(machine_fd_, &machine_folder) != 0) return ERROR_SUCCESS;
  read_hard_links_protection_again();
  judged_ = true;
  judged_mode_ = machine_folder.st_mode & 07777;
  judged_change_ = machine_folder.st_ctim;
  admitted_ = may_use_machine_folder(machine_fd_, this_process_user());
  if (admitted_) return ERROR_SUCCESS;
  // Said and answered now; the store is let go at the call's end (name_unusable_file_locked),
  // not under the statements of the call that met the error.
  const std::string machine_path = folder_.substr(0, folder_.rfind('/'));
  damage_ = not_opened_to_this_account(machine_path.empty() ? "/" : machine_path, owner_.uid,
                                       machine_folder.st_mode);
  say_once(machine_path + " (refused)", damage_);
  return status(ERROR_ACCESS_DENIED);
}

LONG registry_store::unreachable_locked(const std::string& name, int error) {
  if (LONG s = refused_now_locked(); s != ERROR_SUCCESS) return s;
  damage_ = "the registry file " + folder_ + "/" + name + " can't be looked at by this account (" +
            std::strerror(error) + ")";
  say_once(folder_ + "/" + name + " (unreachable)", damage_);
  return status(ERROR_REGISTRY_IO_FAILED);
}

bool registry_store::foreign_file(const char* name) const {
  struct stat st {};
  if (folder_fd_ < 0 || ::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_uid != owner_.uid && st.st_uid != 0) return true;
  // Another of the layer's fixed files linked at the name (by the account whose store was
  // there, of a file of the owner's it could write while the machine was opened): its
  // descriptors would reach the store still. Taken back as another account's.
  return st.st_nlink > 1 && linked_fixed_file(folder_fd_, st, name);
}

LONG registry_store::unmade_locked(const std::string& name, const std::string& problem) {
  if (LONG s = refused_now_locked(); s != ERROR_SUCCESS) return s;
  if (db_) close_database_locked();
  opened_ = false;
  damage_ = "the registry file " + folder_ + "/" + name + " " + problem + "; it is made again at the next use by " +
            "the machine's owner " + account_of(owner_.uid) + " or root";
  say_once(folder_ + "/" + name + " (unmade)", damage_);
  return status(ERROR_REGISTRY_IO_FAILED);
}

bool registry_store::database_moved_locked() {
  int moved = 0;
  // SQLite's unix files compare the inode at the name they were opened by with their own.
  if (!db_ || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0)
    return false;
  moved_ = true;
  return true;
}

LONG registry_store::check_files_locked() {
  const auto at_name = [this](const char* name, detail::file_identity& out) {
    struct stat st {};
    if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::uint32_t>(st.st_uid)};
    return true;
  };
  const auto whose = [this](const detail::file_identity& found) { return found.uid == owner_.uid || found.uid == 0; };
  detail::file_identity db{};
  bool moved = database_moved_locked() || !at_name("store.db", db);
  bool foreign = !moved && !whose(db);
  for (const auto& [name, held] : {std::pair{"store.db-wal", detail::log_opened(db_)},
                                   std::pair{"store.db-shm", detail::index_mapped(db_)}}) {
    if (moved || foreign || !held.known) continue;
    detail::file_identity now{};
    if (!at_name(name, now) || now.device != held.device || now.inode != held.inode)
      moved = true;
    else if (!whose(now))
      foreign = true;
  }
  if (!moved && !foreign) return ERROR_SUCCESS;
  // Nothing is committed to, or copied into, a file no longer at its name: the call ends
  // its transaction, closes the connection without the checkpoint at the close and opens
  // the store again (the owner's or root's process takes another account's files back).
  moved_ = moved;
  foreign_ = foreign;
  return status(ERROR_REGISTRY_IO_FAILED);
}

void registry_store::restore_busy_handler_locked() {
  if (db_) sqlite3_busy_handler(db_, wait_until_call_deadline, &call_deadline_);
}

LONG registry_store::open_store_locked() {
  // A link at the folder, refused when the object was made.
  if (folder_fd_ < 0) return status(ERROR_ACCESS_DENIED);
  // The database and its log hold the keys; the others are made again when removed.
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"}) {
    int error = 0;
    const store_entry found = look_at_entry(folder_fd_, name, &error);
    if (found == store_entry::unreachable) return unreachable_locked(name, error);
    if (found == store_entry::not_regular)
      return std::strcmp(name, "store.db") == 0 || std::strcmp(name, "store.db-wal") == 0
                 ? refuse(folder_ + "/" + name, "is not a regular file")
                 : refuse(folder_ + "/" + name, "is not a regular file", advice::remove_file);
  }
  struct stat st {};
  if (makes_files_) {
    sweep_sync_leftovers();
    // A journal another account put beside the store is absent to SQLite (the store's VFS):
    // it is removed, as the sticky folder lets the folder's owner.
    if (::fstatat(folder_fd_, "store.db-journal", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != owner_.uid &&
        st.st_uid != 0)
      ::unlinkat(folder_fd_, "store.db-journal", 0);
  } else {
    // Another account's process uses the owner's files as they are, and makes none.
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"}) {
      if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? unmade_locked(name, "is missing") : unreachable_locked(name, errno);
      if (st.st_uid != owner_.uid && st.st_uid != 0) return unmade_locked(name, foreign_problem(folder_fd_, name));
      if (st.st_size == 0 && std::strcmp(name, "store.db") == 0) return unmade_locked(name, "is empty");
    }
  }
  // An empty store.db is never given to SQLite: it would take it for a new database
  // and delete the write-ahead log beside it, which may hold every key.
  const bool present = ::fstatat(folder_fd_, "store.db", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return status(ERROR_REGISTRY_IO_FAILED);
  // Nor one a cut take-back left a kept copy of: the file at store.db's name may be any
  // file of the owner's another account linked there, and the take-back places the copy.
  const bool foreign = makes_files_ && (foreign_file("store.db") || foreign_file("store.db-wal") ||
                                        foreign_file("store.db-shm") || take_back_left_files());
  if (present && st.st_size > 0 && !db_ && !foreign) {
    if (int rc = open_existing_database(through_folder("store.db"), db_, &call_deadline_); rc != SQLITE_OK)
      return sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
    if (after_database_open_) after_database_open_();
  }
  if (!shared_ || !shared_intact())
    if (LONG s = attach_shared_locked(); s != ERROR_SUCCESS) return s;
  if (makes_files_)
    if (LONG s = take_back_foreign_locked(); s != ERROR_SUCCESS) return s;
  if (changed_fd_ < 0) {
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    changed_fd_ = ::openat(folder_fd_, "store.changed", flags);
    if (changed_fd_ < 0 && errno == ENOENT) {
      if (!makes_files_) return unmade_locked("store.changed", "is missing");
      changed_fd_ = ::openat(folder_fd_, "store.changed", flags | O_CREAT | O_EXCL, 0644);
      if (changed_fd_ >= 0) give_to_owner(owner_, changed_fd_, folder_ + "/store.changed");
      else if (errno == EEXIST) changed_fd_ = ::openat(folder_fd_, "store.changed", flags);
    }
  }
  // Absent or empty (or taken back): looked at under the writers' lock.
  if (!db_)
    if (LONG s = create_store_locked(); s != ERROR_SUCCESS) return s;
  return check_store_locked();
}

LONG registry_store::full_load_locked() {
  std::vector<std::pair<std::uint64_t, std::string>> records;
  {
    statement_use use(statements_->all_keys);
    int rc;
    while ((rc = sqlite3_step(statements_->all_keys)) == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statements_->all_keys, 1));
      records.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(statements_->all_keys, 0)),
                           std::string(data ? data : "", static_cast<std::size_t>(
                                                             sqlite3_column_bytes(statements_->all_keys, 1))));
    }
    if (rc != SQLITE_DONE) return sql_failure(rc, ERROR_CANTREAD);
  }
  auto tree = std::make_unique<registry_tree>();
  if (!tree->load_records(std::move(records)))
    return refuse(folder_ + "/store.db", "is damaged (its keys don't make one tree)");
  tree->boot_id = boot_id_;
  tree_ = std::move(tree);
  full_loads_.fetch_add(1, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

// Inside a transaction: brings tree_ to the store's state.
LONG registry_store::refresh_locked(bool writing) {
  meta_values meta;
  if (int rc = read_meta(statements_->meta, meta); rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
  // The connection holds SQLite's lock on its database, and its read mark in the index,
  // from that read to the transaction's end. Its database, log and index are replaced only
  // by a take-back, which no connection begins under and none survives
  // (take_back_database_locked): still the files at the names now, what this transaction
  // reads is the store's as it is now, and what it commits stays.
  if (LONG s = check_files_locked(); s != ERROR_SUCCESS) return s;
  if (meta.format != kFormat) return refuse(folder_ + "/store.db", "is damaged (it no longer holds a valid format)");
  bool loaded = false;
  if (tree_ && generation_ != meta.generation && generation_ >= meta.log_floor) {
    // The keys written since our generation, read again.
    std::vector<std::uint64_t> ids;
    {
      statement_use use(statements_->changed_ids);
      sqlite3_bind_int64(statements_->changed_ids, 1, static_cast<std::int64_t>(generation_));
      int rc;
      while ((rc = sqlite3_step(statements_->changed_ids)) == SQLITE_ROW)
        ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(statements_->changed_ids, 0)));
      if (rc != SQLITE_DONE) return sql_failure(rc, ERROR_CANTREAD);
    }
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records;
    records.reserve(ids.size());
    for (std::uint64_t id : ids) {
      std::optional<std::string> record;
      if (int rc = read_key(statements_->one_key, id, record); rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
      records.emplace_back(id, std::move(record));
    }
    loaded = tree_->resync(std::move(records));
  } else if (tree_ && generation_ == meta.generation) {
    loaded = true;
  }
  if (!loaded)
    if (LONG s = full_load_locked(); s != ERROR_SUCCESS) {
      forget_locked();
      return s;
    }
  generation_ = meta.generation;
  log_floor_ = meta.log_floor;
  stored_boot_id_ = meta.boot_id;
  if (writing) tree_->next_id = std::max(meta.next_id, tree_->next_id);
  return ERROR_SUCCESS;
}

bool registry_store::index_cut() const { return db_ && detail::shared_index_cut(db_); }

// Closes the connection (without the checkpoint at the close, which would work from
// its index) and forgets the copy; the next call opens the store again.
void registry_store::close_database_locked() {
  statements_.reset();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  opened_ = false;
  moved_ = false;
  foreign_ = false;
  forget_locked();
}

// At the end of a call: when the shared index (store.db-shm) that the connection maps
// was cut short meanwhile, SQLite may have read zeros in place of the index, and found
// older pages in the database in place of those the log holds. Its commits are refused
// from the cut on (commit hook), so a commit made in the call (`committed`) came before
// the cut and stands; anything else the call answered may rest on what SQLite read
// after it: the call fails with ERROR_REGISTRY_IO_FAILED. Either way the connection is
// closed, and the next call opens a new one, which SQLite gives a fresh index rebuilt
// from the log once no connection of this process holds the cut one.
LONG registry_store::settle_cut_index_locked(LONG result, bool committed) {
  if (!index_cut()) return result;
  close_database_locked();
  return committed && result == ERROR_SUCCESS ? result : status(ERROR_REGISTRY_IO_FAILED);
}

namespace {
// When the outermost registry function open on this thread started (registry_function_deadline).
thread_local bool t_function_open = false;
thread_local timespec t_function_start{};
}  // namespace

registry_function_deadline::registry_function_deadline() : outermost_(!t_function_open) {
  if (!outermost_) return;
  t_function_start = monotonic_now();
  t_function_open = true;
}

registry_function_deadline::~registry_function_deadline() {
  if (outermost_) t_function_open = false;
}

timespec registry_store::call_deadline_from_now() const {
  const timespec from = t_function_open ? t_function_start : monotonic_now();
  return add_ns(from, static_cast<long long>(lock_wait_limit_.load().count()) * 1000000);
}

void registry_store::start_call_locked() { call_deadline_ = call_deadline_from_now(); }

LONG registry_store::read(const reader& fn) {
  call_guard guard(*this);
  if (!guard.enter(call_deadline_from_now())) return status(ERROR_TIMEOUT);
  start_call_locked();
  damage_.clear();
  // A cut that another connection of this process to the store met.
  if (index_cut()) close_database_locked();
  LONG s = settle_cut_index_locked(refresh_for_read_locked(), false);
  // The store's files found replaced at their names, or another account's, before anything
  // was read from them: opened again.
  if (s != ERROR_SUCCESS && (moved_ || foreign_)) {
    close_database_locked();
    s = settle_cut_index_locked(refresh_for_read_locked(), false);
  }
  if (s != ERROR_SUCCESS) return name_unusable_file_locked(s);
  return fn(*tree_);
}

// Brings the copy to the store's latest content for a read.
LONG registry_store::refresh_for_read_locked() {
  if (LONG s = open_locked(); s != ERROR_SUCCESS) return s;
  if (!tree_ || shared_->generation.load(std::memory_order_acquire) != generation_) {
    if (LONG s = check_shared_locked(); s != ERROR_SUCCESS) return s;
    if (int rc = exec(db_, "BEGIN"); rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTREAD);
    LONG s = refresh_locked(false);
    exec(db_, "COMMIT");
    if (s != ERROR_SUCCESS) return s;
    // The first look after a restart removes the volatile keys of the last boot.
    if (stored_boot_id_ != boot_id_)
      if (s = update_locked([](registry_tree&) { return status(ERROR_SUCCESS); }); s != ERROR_SUCCESS) return s;
  }
  return ERROR_SUCCESS;
}

LONG registry_store::update(const updater& fn) {
  call_guard guard(*this);
  if (!guard.enter(call_deadline_from_now())) return status(ERROR_TIMEOUT);
  start_call_locked();
  damage_.clear();
  if (index_cut()) close_database_locked();
  const std::uint64_t saved = writes_.load(std::memory_order_relaxed);
  const auto attempt = [&] {
    LONG s = open_locked();
    if (s == ERROR_SUCCESS) s = check_shared_locked();
    if (s == ERROR_SUCCESS) s = update_locked(fn);
    return s;
  };
  LONG s = attempt();
  // The store's files found replaced at their names, or another account's, before `fn`
  // ran: opened again.
  if (s != ERROR_SUCCESS && (moved_ || foreign_)) {
    close_database_locked();
    s = attempt();
  }
  return name_unusable_file_locked(settle_cut_index_locked(s, writes_.load(std::memory_order_relaxed) != saved));
}

LONG registry_store::revert_locked(registry_tree& tree) {
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records;
  for (const auto* ids : {&tree.touched(), &tree.removed()})
    for (std::uint64_t id : *ids) {
      std::optional<std::string> record;
      if (read_key(statements_->one_key, id, record) != SQLITE_OK) {
        forget_locked();
        return ERROR_SUCCESS;
      }
      records.emplace_back(id, std::move(record));
    }
  if (!tree.resync(std::move(records))) forget_locked();
  return ERROR_SUCCESS;
}

// A write refused because a change counter is at its bound (kLastGeneration): store.db's
// own (`db_generation`), which only a restored copy brings back, or store.sync's, which
// is made again once removed.
LONG registry_store::refuse_counter_at_bound(std::uint64_t db_generation) {
  if (db_generation >= kLastGeneration)
    return refuse(folder_ + "/store.db", "is damaged (its change counter is at its end, " +
                                             std::to_string(static_cast<std::int64_t>(db_generation)) + ")");
  return refuse(folder_ + "/store.sync", "holds a change counter at its end", advice::remove_file);
}

LONG registry_store::save_locked(registry_tree& tree, std::uint64_t db_generation) {
  // A counter never passes its bound, so no generation is ever taken twice.
  if (db_generation >= kLastGeneration || shared_->generation.load() >= kLastGeneration)
    return refuse_counter_at_bound(db_generation);
  // Raised before the commit: a reader that looks meanwhile reads the store
  // again (and finds the old state) until the commit is there to be found.
  const std::uint64_t generation = std::max(shared_->generation.load(), db_generation) + 1;
  shared_->generation.store(generation, std::memory_order_release);
  wake_watchers(generation);
  int rc = SQLITE_OK;
  for (std::uint64_t id : tree.touched()) {
    const auto* key = tree.find(id);
    if (!key) continue;
    rc = write_key(statements_->put_key, id, registry_tree::record(*key));
    if (rc == SQLITE_OK) rc = step_with_id(statements_->log_change, generation, id);
    if (rc != SQLITE_OK) break;
  }
  for (std::uint64_t id : tree.removed()) {
    if (rc != SQLITE_OK) break;
    rc = step_with_id(statements_->delete_key, id);
    if (rc == SQLITE_OK) rc = step_with_id(statements_->log_change, generation, id);
  }
  if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "generation", static_cast<std::int64_t>(generation));
  if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "next_id", static_cast<std::int64_t>(tree.next_id));
  if (rc == SQLITE_OK && stored_boot_id_ != boot_id_) rc = write_meta(statements_->set_meta, "boot_id", boot_id_);
  // The change log keeps the last log_window_ generations, pruned now and then.
  if (rc == SQLITE_OK && generation > log_floor_ + 2 * log_window_) {
    const std::uint64_t floor = generation - log_window_;
    rc = step_with_id(statements_->prune, floor);
    if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "log_floor", static_cast<std::int64_t>(floor));
    if (rc == SQLITE_OK) log_floor_ = floor;
  }
  if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
  if (rc != SQLITE_OK) return sql_failure(rc, ERROR_CANTWRITE);
  generation_ = generation;
  stored_boot_id_ = boot_id_;
  writes_.fetch_add(1, std::memory_order_relaxed);
  wake_watchers(generation);
  return ERROR_SUCCESS;
}

LONG registry_store::update_locked(const updater& fn) {
  for (int turn = 0;; ++turn) {
    if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) return locked;
    if (int rc = exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
      unlock_writer();
      return sql_failure(rc, ERROR_CANTWRITE);
    }
    // A process that makes store.sync again holds the database's write lock from
    // reading the generation until the new file is in place: one that did so while
    // this writer waited for the database has retired the file whose lock it holds.
    if (shared_intact()) break;
    exec(db_, "ROLLBACK");
    unlock_writer();
    if (turn == 2) return status(ERROR_REGISTRY_IO_FAILED);
    if (LONG s = attach_shared_locked(); s != ERROR_SUCCESS) {
      opened_ = false;
      return s;
    }
  }
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};
  if (!swept_writer_leftovers_) sweep_writer_leftovers();
  struct rollback_unless_done {
    sqlite3* db;
    bool done = false;
    ~rollback_unless_done() {
      if (!done) exec(db, "ROLLBACK");
    }
  } transaction{db_};
  if (LONG s = refresh_locked(true); s != ERROR_SUCCESS) return s;
  registry_tree& tree = *tree_;
  tree.clear_changes();
  const std::uint64_t next_id = tree.next_id;
  // The first change after a restart also removes the volatile keys of the last boot.
  if (stored_boot_id_ != boot_id_) tree.drop_volatile();
  LONG result = fn(tree);
  if (result == ERROR_SUCCESS && tree.dirty) {
    // What the store holds must make one tree within the depth limit.
    for (std::uint64_t id : tree.added())
      if (const auto* key = tree.find(id); key && registry_tree::depth_of(*key) > detail::kMaxKeyDepth) {
        result = status(ERROR_CANTWRITE);
        break;
      }
  }
  if (result != ERROR_SUCCESS) {
    if (tree.dirty) {
      revert_locked(tree);
      if (tree_) tree_->next_id = next_id;
    }
    if (tree_) tree_->clear_changes();
    return result;
  }
  if (!tree.dirty && stored_boot_id_ == boot_id_) {
    transaction.done = exec(db_, "COMMIT") == SQLITE_OK;
    return result;
  }
  LONG saved = save_locked(tree, generation_);
  transaction.done = saved == ERROR_SUCCESS;
  if (saved != ERROR_SUCCESS) {
    // The copy holds what was not saved: read the store again next time.
    forget_locked();
    return saved;
  }
  tree.clear_changes();
  return ERROR_SUCCESS;
}

bool registry_store::settled() {
  call_guard guard(*this);
  if (!guard.enter(call_deadline_from_now())) return false;
  return !shared_ || !tree_ || shared_->generation.load(std::memory_order_acquire) == generation_;
}

void make_missing_registry_files(const machine& used) {
  const uid_t self = ::geteuid();
  if (self != 0 && self != used.owner_uid()) return;
  {
    const detail::fd_holder folder(
        ::openat(used.held_descriptor(), "registry", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    bool all_there = true;
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"}) {
      struct stat st {};
      if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        all_there = false;
        break;
      }
    }
    if (all_there) return;
  }
  // A store object of its own (the machine's is reached through machine::current(), and
  // this machine is still being made), every lock tried once: a held one leaves the
  // making to the first registry call. What it meets is answered by the calls.
  t_quiet = true;
  try {
    registry_store store(used.held_path("registry"), {}, used.root() + "/registry");
    store.set_lock_wait_limit(std::chrono::milliseconds(0));
    store.read([](const registry_tree&) { return status(ERROR_SUCCESS); });
  } catch (const std::exception&) {
  }
  t_quiet = false;
}

}  // namespace kvn::platform
