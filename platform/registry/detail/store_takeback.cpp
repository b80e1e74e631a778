// The take-back of the store's files that another account made, and the sweeps of what
// killed makers of the store's files left. Part of registry_store (registry_store.h).
//
// The take-back of store.db, its log and its index, in the order of its steps (each
// survives a kill or a power loss at any point; see take_back_database_locked):
//  1. the writers' lock, waited for within the call's deadline;
//  2. the dead-man byte of the index at the name, then SQLite's exclusive lock on the
//     foreign database, both only tried, the writers' lock let go before any wait for them;
//  3. in the take-back's own folder (registry/store.takeback, 0700, which no other account
//     enters): the foreign database and its log copied byte for byte, and from them a
//     whole copy made with no log or index of its own, its counter raised, flushed;
//  4. the copy takes its kept name there, which records the foreign files it was made from;
//  5. the folders flushed; a new empty index and a new empty log, made in the own folder,
//     take the names; the folder flushed again;
//  6. the copy takes store.db's name; the folder flushed; the own folder removed.
// Only files made in the own folder take the names: no file another account could have
// made, linked or renamed anywhere becomes the store's. A kept copy is the store until it
// is placed: it is removed only while the database and the log it was made from are still
// at their names (a new copy of them holds everything), or where store.db is the owner's
// or root's again (put back by hand, said); otherwise the next call places it.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/folder_entries.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_users.h"
#include "platform/registry/detail/store_files.h"
#include "platform/registry/registry_store.h"

namespace kvn::platform {

using namespace detail::store_files;

namespace {

// What this process asked about (first_in_process). A child forked without exec starts
// it afresh, and asks again: a thread of its parent may have held its lock at the fork.
struct asked_state {
  std::mutex lock;
  std::set<std::string> asked;
};
constinit detail::made_anew_in_child<asked_state> g_asked;
[[maybe_unused]] const bool g_asked_afresh_in_child = (detail::start_afresh_in_child([] { g_asked.forget(); }), true);

// True the first time this process asks about `what`.
bool first_in_process(const std::string& what) {
  asked_state* state = &g_asked.get();
  std::lock_guard guard(state->lock);
  return state->asked.insert(what).second;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is one temporary_name gives beside `file`: <file>.<pid>.<number>.new.
bool temporary_of(std::string_view name, std::string_view file) {
  if (name.size() <= file.size() + 1 || name.substr(0, file.size()) != file || name[file.size()] != '.') return false;
  name.remove_prefix(file.size() + 1);
  if (!name.ends_with(".new")) return false;
  name.remove_suffix(4);
  const auto dot = name.find('.');
  return dot != std::string_view::npos && all_digits(name.substr(0, dot)) && all_digits(name.substr(dot + 1));
}

// Removes the files temporary_name made beside each of `files` in the folder open at
// `folder_fd`, with any file SQLite adds beside one (its journal, log or index): left by
// makers killed before they put them in place. Only called under the lock their makers
// hold from making them until removing them, so that none of them is a live maker's.
void remove_temporaries(int folder_fd, std::initializer_list<std::string_view> files) {
  std::vector<std::string> doomed;
  detail::for_each_entry(folder_fd, [&](const dirent& entry) {
    std::string_view name(entry.d_name);
    for (std::string_view suffix : {"-journal", "-wal", "-shm"})
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    for (std::string_view file : files)
      if (temporary_of(name, file)) {
        doomed.emplace_back(entry.d_name);
        break;
      }
  });
  for (const auto& name : doomed) ::unlinkat(folder_fd, name.c_str(), 0);
}

// Begins a read transaction on `db` (its first read).
int begin_read(sqlite3* db) {
  int rc = exec(db, "BEGIN");
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(s);
  if (rc != SQLITE_OK) exec(db, "ROLLBACK");
  return rc;
}

// SQLite's dead-man byte of the shared index: every process that maps the index holds a
// read lock on it from its first transaction in WAL mode until its last connection to the
// index closes; a write lock there keeps every connection from beginning.
constexpr off_t kIndexDeadMan = 128;

// An index file with an open-file-description write lock on its dead-man byte, taken
// without a wait. The lock is let go before the descriptor closes: a child forked meanwhile
// holds the same description, and would keep the lock for as long as it runs.
class index_lock {
 public:
  explicit index_lock(int fd) : fd_(fd) {}
  index_lock(const index_lock&) = delete;
  index_lock& operator=(const index_lock&) = delete;
  ~index_lock() { release(); }
  int fd() const { return fd_; }
  bool take() {
    held_ = fd_ >= 0 && set(F_WRLCK);
    return held_;
  }
  void release() {
    if (held_) set(F_UNLCK);
    held_ = false;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  bool set(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kIndexDeadMan;
    lock.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  int fd_ = -1;
  bool held_ = false;
};

void sync_folder(int folder_fd) {
  const int folder = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  [[maybe_unused]] const int synced = ::fsync(folder);
  ::close(folder);
}

// SQLite's lock bytes of a database: its pending byte, its reserved byte and its 510 shared
// bytes; a write lock over all of them is its exclusive lock.
constexpr off_t kSqliteLockBytes = 0x40000000;
constexpr off_t kSqliteLockLength = 512;

// Copies the whole file open at `from` into the empty file open at `to`: 0, or the errno.
int copy_bytes(int from, int to) {
  // Off the stack: a thread made with a small stack takes a store back too.
  std::vector<char> bytes(65536);
  char* const buffer = bytes.data();
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, buffer, bytes.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::pwrite(to, buffer + put, static_cast<std::size_t>(got - put), at + put);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return wrote < 0 ? errno : EIO;
      put += wrote;
    }
    at += got;
  }
}

// The name SQLite opens `name` of the folder open at `folder` by (the store's VFS keeps it).
std::string through(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// A file as a kept copy records it: its inode, size and last change (all 0: absent).
struct file_mark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t changed_ns = 0;
  bool operator==(const file_mark&) const = default;
};

file_mark mark_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// The name of a whole copy kept in the take-back's own folder until it is placed:
// store.db.kept.<generation>.<the foreign
// database's mark>.<the log's mark>. No earlier build's sweep removes it (they remove
// <file>.<pid>.<number>.new), and the names say what it was made from.
constexpr std::string_view kKeptPrefix = "store.db.kept.";

struct kept_copy {
  std::uint64_t generation = 0;  // the copy's change counter
  file_mark database;            // the foreign store.db it was made from
  file_mark log;                 // the log at store.db-wal's name then (0s: none)

  std::string name() const {
    std::string out(kKeptPrefix);
    const std::uint64_t fields[] = {generation,   database.device, database.inode, database.size, database.changed_ns,
                                    log.device, log.inode,       log.size,       log.changed_ns};
    for (std::size_t i = 0; i < std::size(fields); ++i) out += (i ? "." : "") + std::to_string(fields[i]);
    return out;
  }

  // The record a kept copy's name gives; nullopt for any other name.
  static std::optional<kept_copy> from_name(std::string_view name) {
    if (!name.starts_with(kKeptPrefix)) return std::nullopt;
    name.remove_prefix(kKeptPrefix.size());
    std::uint64_t fields[9] = {};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      const auto dot = name.find('.');
      const std::string_view field = name.substr(0, dot);
      if (!all_digits(field) || (dot == std::string_view::npos) != (i + 1 == std::size(fields))) return std::nullopt;
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), fields[i]);
      if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
      name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    }
    return kept_copy{fields[0], {fields[1], fields[2], fields[3], fields[4]}, {fields[5], fields[6], fields[7], fields[8]}};
  }
};

// The mark of `name` in the folder as it is now (0s: absent); false when it is there but
// can't be looked at or is not a regular file.
bool mark_at(int folder, const char* name, file_mark& out, struct stat* st_out = nullptr) {
  struct stat st {};
  out = {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (st_out) *st_out = st;
  if (!S_ISREG(st.st_mode)) return false;
  out = mark_of(st);
  return true;
}

}  // namespace

namespace {

// The take-back's own folder in registry/: made 0700 by the owner's or root's take-back, so
// that no other account enters it, and removed once its files are placed. Every file that
// takes the name of the store's database, log or index in a take-back is made there.
constexpr const char* kOwnFolder = "store.takeback";

// Whether `st` is the take-back's own folder as only the owner's or root's process makes it.
bool own_folder_fits(const struct stat& st, uid_t owner) {
  return S_ISDIR(st.st_mode) && (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & 07777) == 0700;
}

// The name a kept copy is set aside under in the take-back's own folder, where store.db is
// a database of the owner's or root's again: set-aside.<the kept copy's name>. No kept
// copy's name begins so, so no take-back places it, and no sweep removes it: it holds what
// the store held when it was cut, in case the judgement that the store was put back by
// hand was wrong.
constexpr std::string_view kSetAsidePrefix = "set-aside.";

// Whether the folder `registry` holds the take-back's own folder, empty (a take-back cut
// before it removed it) or with anything in it but set-aside copies (a kept copy may be in
// it).
bool own_folder_present(int registry, uid_t owner) {
  const detail::fd_holder own(::openat(registry, kOwnFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (own.get() < 0 || ::fstat(own.get(), &st) != 0 || !own_folder_fits(st, owner)) return false;
  bool set_aside_only = false, other = false;
  detail::for_each_entry(own.get(), [&](const dirent& entry) {
    (std::string_view(entry.d_name).starts_with(kSetAsidePrefix) ? set_aside_only : other) = true;
  });
  return other || !set_aside_only;
}

// The take-back's own folder opened, or -1 (errno set) where it is absent or not one that
// fits. With `make`: another entry at its name (another account's, made while the machine
// was opened) is taken out of the way first, removed or, a folder that can't be, renamed
// .left-by-<uid>-<inode> within registry/ (the folder's owner may rename any entry of it)
// with one line, as the machine's shared places do; then the folder is made.
int open_own_folder(int registry, const std::string& shown, const registry_store::file_owner& owner, bool make) {
  for (int tries = 0; tries < 4; ++tries) {
    const int fd = ::openat(registry, kOwnFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0) {
      if (::fstat(fd, &st) == 0 && own_folder_fits(st, owner.uid)) return fd;
      ::close(fd);
    }
    if (!make) {
      errno = ENOENT;
      return -1;
    }
    if (::fstatat(registry, kOwnFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const std::string whose = shown + "/" + kOwnFolder + " of " + account_of(st.st_uid);
      if (::unlinkat(registry, kOwnFolder, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
        say_once(whose, whose + " was in the take-back's way: removed");
      } else if (errno != ENOENT) {
        // A folder that is not empty: renamed, to the reserved name or (made first by the
        // account that knows it) one with a random part it can't foresee.
        std::string left = ".left-by-" + std::to_string(st.st_uid) + "-" + std::to_string(st.st_ino);
        bool renamed = ::renameat2(registry, kOwnFolder, registry, left.c_str(), RENAME_NOREPLACE) == 0;
        if (!renamed && errno == EEXIST) {
          left += "-" + std::to_string(std::random_device()());
          renamed = ::renameat2(registry, kOwnFolder, registry, left.c_str(), RENAME_NOREPLACE) == 0;
        }
        if (!renamed && errno != ENOENT) return -1;
        if (renamed) say_once(whose, whose + " was in the take-back's way: renamed " + left);
      }
    }
    if (::mkdirat(registry, kOwnFolder, 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const int made = ::openat(registry, kOwnFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) continue;
    if (owner.other_uid && ::fchown(made, owner.uid, owner.gid) != 0)
      say_once(shown + " (owner)", "cannot give the take-back's folder " + shown + "/" + kOwnFolder +
                                       " to the machine folder's owner: " + std::strerror(errno));
    ::fchmod(made, 0700);
    ::close(made);
    // The folder's entry outlives a power loss before the copy made in it takes its kept name.
    sync_folder(registry);
  }
  errno = EAGAIN;
  return -1;
}

// Whether the kept copy `kept` was made from the files at the names as they are now: the
// foreign database and the log (or no log) at the names, the same device and inode.
bool made_from_files_at_names(const kept_copy& kept, const file_mark& database, const file_mark& log) {
  return database.inode != 0 && database.device == kept.database.device && database.inode == kept.database.inode &&
         log.device == kept.log.device && log.inode == kept.log.inode;
}

// Whether the regular file `name` of the folder begins with SQLite's header ("SQLite
// format 3" and its NUL): a database, which a link of another file of the owner's (a lock
// file, a record) never is.
bool database_at(int folder, const char* name) {
  const detail::fd_holder fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  static constexpr char kHeader[16] = "SQLite format 3";
  char header[sizeof kHeader] = {};
  return fd.get() >= 0 && ::pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, kHeader, sizeof header) == 0;
}

// Under the writers' lock, which every maker of a file in the take-back's own folder `own`
// holds from making it to placing or removing it: removes what killed take-backs left
// there but kept copies and set-aside ones, and each kept copy that no longer holds
// anything only it holds: one made from the database and log still at the names (a new
// copy of them holds everything they hold now). Where store.db is a database of the
// owner's or root's that is none of the layer's other fixed files (put back by hand), a
// kept copy beside it is set aside, said, never removed: a file of the owner's linked at
// the name by another account would otherwise cost the store every value. Returns the
// kept copy that is the store until it is placed (the latest of those left), if any: the
// files it was made from are no longer both at the names, and store.db is no such
// database; or it was made from them as they are now.
std::optional<kept_copy> settle_kept_copies(int registry, int own, const std::string& shown, uid_t owner) {
  file_mark database, log;
  struct stat database_stat {};
  const bool looked = mark_at(registry, "store.db", database, &database_stat) && mark_at(registry, "store.db-wal", log);
  const bool put_back = database.inode != 0 && (database_stat.st_uid == owner || database_stat.st_uid == 0) &&
                        !linked_fixed_file(registry, database_stat, "store.db") && database_at(registry, "store.db");
  std::vector<std::string> doomed, set_aside;
  std::optional<kept_copy> store;
  detail::for_each_entry(own, [&](const dirent& entry) {
    const auto kept = kept_copy::from_name(entry.d_name);
    if (!kept) {
      if (!std::string_view(entry.d_name).starts_with(kSetAsidePrefix)) doomed.emplace_back(entry.d_name);
    } else if (!looked) {
      // Not a regular file at a name: left as it is until one is.
    } else if (made_from_files_at_names(*kept, database, log)) {
      if (kept->database == database && kept->log == log && (!store || store->generation < kept->generation))
        store = *kept;
      else
        doomed.emplace_back(entry.d_name);
    } else if (put_back) {
      set_aside.emplace_back(entry.d_name);
    } else if (!store || store->generation < kept->generation) {
      store = *kept;
    }
  });
  for (const auto& name : doomed) {
    if (store && name == store->name()) continue;
    ::unlinkat(own, name.c_str(), 0);
  }
  for (const auto& name : set_aside) {
    const std::string aside = std::string(kSetAsidePrefix) + name;
    const std::string copy = shown + "/" + kOwnFolder + "/" + name;
    if (::renameat2(own, name.c_str(), own, aside.c_str(), RENAME_NOREPLACE) == 0)
      say_once(copy, "the copy " + copy + " that a cut take-back kept is set aside as " + shown + "/" + kOwnFolder +
                         "/" + aside + ": " + shown + "/store.db is a database of the owner's or root's again");
  }
  return store;
}

// Removes the named files of the folder (each with any file SQLite adds beside it) at the
// end of a scope.
struct remove_at_end {
  int folder;
  std::vector<std::string> names;
  ~remove_at_end() {
    for (const auto& name : names)
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlinkat(folder, (name + suffix).c_str(), 0);
  }
};

}  // namespace

// Under the writers' lock, which a maker of a new store.db holds from making its
// temporary file until removing it: removes those that killed makers left, once
// per process and folder.
void registry_store::sweep_writer_leftovers() {
  swept_writer_leftovers_ = true;
  if (!makes_files_ || !first_in_process(folder_ + "/store.db")) return;
  remove_writer_leftovers_locked();
}

void registry_store::remove_writer_leftovers_locked() {
  remove_temporaries(folder_fd_, {"store.db", "store.db-wal", "store.db-shm"});
  // Kept copies an earlier build kept in registry/ itself, where another account of an
  // opened machine may have made or linked a file under such a name: never placed.
  std::vector<std::string> earlier;
  detail::for_each_entry(folder_fd_, [&](const dirent& entry) {
    if (std::string_view(entry.d_name).starts_with(kKeptPrefix)) earlier.emplace_back(entry.d_name);
  });
  for (const auto& name : earlier) ::unlinkat(folder_fd_, name.c_str(), 0);
  const detail::fd_holder own(open_own_folder(folder_fd_, folder_, owner_, false));
  if (own.get() < 0) return;
  settle_kept_copies(folder_fd_, own.get(), folder_, owner_.uid);
  // Where no copy waits to be placed: nothing is left behind.
  ::unlinkat(folder_fd_, kOwnFolder, AT_REMOVEDIR);
}

// The same for store.sync and store.changed, whose makers hold the folder lock: tried once,
// never waited for (a held lock leaves them to a later process).
void registry_store::sweep_sync_leftovers() {
  if (swept_sync_leftovers_ || !makes_files_) return;
  swept_sync_leftovers_ = true;
  if (!first_in_process(folder_ + "/store.sync")) return;
  folder_lock lock;
  if (lock.try_take(folder_fd_)) remove_temporaries(lock.fd(), {"store.sync", "store.changed"});
}

bool registry_store::take_back_left_files() const { return own_folder_present(folder_fd_, owner_.uid); }

// The store files another account made (left by an earlier build, under which every
// account made them, or put there by root by hand) are made again as this process's:
// store.changed and store.sync replaced whole under the folder lock (store.sync as a
// damaged one is: retired, then renamed over, so that the processes that map it map the new
// one), and store.db, its log and its index with their content (take_back_database_locked).
LONG registry_store::take_back_foreign_locked() {
  if (foreign_file("store.changed")) {
    folder_lock lock;
    if (LONG s = lock.take(folder_fd_, call_deadline_, folder_); s != ERROR_SUCCESS) return s;
    if (foreign_file("store.changed")) {
      const std::string temp = temporary_name("store.changed");
      const int made = ::openat(folder_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      bool placed = false;
      if (made >= 0) {
        give_temporary_to_owner(owner_, made, folder_ + "/" + temp);
        placed = ::renameat(folder_fd_, temp.c_str(), folder_fd_, "store.changed") == 0;
        if (placed)
          open_placed_file(owner_, made, folder_ + "/store.changed");
        else
          ::unlinkat(folder_fd_, temp.c_str(), 0);
      }
      if (placed) {
        if (changed_fd_ >= 0) ::close(changed_fd_);
        changed_fd_ = made;
      } else if (made >= 0) {
        ::close(made);
      }
    }
  }
  if (foreign_file("store.sync")) {
    t_sync_taken_back = true;
    const LONG s = attach_shared_locked(true);
    t_sync_taken_back = false;
    if (s != ERROR_SUCCESS) return s;
  }
  // A kept copy waits to be placed whether or not a file at the names is another account's.
  if (!foreign_file("store.db") && !foreign_file("store.db-wal") && !foreign_file("store.db-shm") &&
      !take_back_left_files())
    return ERROR_SUCCESS;
  if (!shared_ || !shared_intact())
    if (LONG s = attach_shared_locked(); s != ERROR_SUCCESS) return s;
  // This process's own connection first: its lock on the index would keep the take-back out.
  if (db_) close_database_locked();
  const LONG s = take_back_database_locked();
  if (s != ERROR_SUCCESS && damage_.empty()) damage_ = "the registry's files in " + folder_ + " could not be taken back";
  return s;
}

// Store files that another account made (store.db, its log or its index) are that
// account's: it could go on writing them. They are made again here with their content,
// only where no other process has the store's index mapped, and nothing but the new files
// is written or removed. Each attempt (take_back_attempt_locked) either ends the call's
// wait (the files taken back, by this process or another; or the line said of what
// postpones it) or found a lock held that a process of the owner's or root's may let go
// soon (a take-back of its own placing the files, an idle connection asked to let go): the
// next attempt follows a short pause, until the call's deadline.
LONG registry_store::take_back_database_locked() {
  static constexpr long long kPausesMs[] = {1, 2, 5, 10, 20, 50, 100};
  for (std::size_t turn = 0;; ++turn) {
    bool again = false;
    const LONG s = take_back_attempt_locked(again);
    if (!again) return s;
    const timespec now = monotonic_now();
    timespec wake = add_ns(now, kPausesMs[std::min(turn, std::size(kPausesMs) - 1)] * 1000000);
    if (before(call_deadline_, wake)) wake = call_deadline_;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
}

LONG registry_store::take_back_postponed_locked(const std::string& why) {
  // The line names the file that is another account's as it is now: the files may have
  // been taken back meanwhile, and then nothing is postponed.
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
    struct stat st {};
    if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == owner_.uid || st.st_uid == 0)
      continue;
    damage_ = "the registry file " + folder_ + "/" + name + " belongs to " + account_of(st.st_uid) +
              ", not to the machine folder's owner or root; it is made again with its content for the owner " + why;
    say_once(folder_ + "/" + name + " (another account's) " + why, damage_);
    return status(ERROR_REGISTRY_IO_FAILED);
  }
  return ERROR_SUCCESS;
}

// One attempt, in the order of the steps:
// - the writers' lock, waited for until the call's deadline as every writer waits for it (a
//   store.sync replaced meanwhile mapped again). Under it the files are looked at again: a
//   take-back of another process may have placed them while this one waited. The leftovers
//   of killed makers of store.db's files (a take-back's included) are removed, with each
//   kept copy that no longer holds anything only it holds (settle_kept_copies);
// - an open-file-description write lock on the index's dead-man byte, tried: every
//   connection of another process holds a read lock there (SQLite's) for as long as it is
//   open in WAL mode, so none is open now, and none begins while the lock is held (SQLite
//   retries for about 10 s, then answers SQLITE_PROTOCOL, a busy lock);
// - the take-back's own folder, made where it is absent (another account's entry at its
//   name taken out of the way first);
// - without a kept copy to place: SQLite's exclusive lock on the foreign database, tried
//   (it fails where another process holds SQLite's lock on it). Where either lock is held,
//   the writers' lock is let go before anything else (a process whose connection holds the
//   index waits for the writers' lock in its own write), store.sync's word asks idle
//   holders to let go, and the attempt ends: answered at once where the holder is another
//   account's process (it is not asked), waited for otherwise;
// - the foreign database and its log, read through descriptors of this process's, are
//   copied byte for byte into the own folder, and only those copies are opened by SQLite
//   (locking_mode=EXCLUSIVE: the index kept in its heap): a log SQLite opens as root it
//   gives to its database's owner, and the file at the log's name may be another account's
//   link to a file of the owner's. The content is copied by the backup interface into a new
//   file of this process's in the own folder. The copy's header says WAL mode (page 1 is the
//   foreign database's); before its counter is raised past every copy of the tree (so every
//   process reads the new store whole) its header says rollback mode, so that no log or
//   index is made beside it, then WAL mode again, and it is flushed. Then it takes its kept
//   name there, which records the files it was made from;
// - the own folder is flushed (the kept name outlives a power loss before any store file is
//   renamed over); a new empty index, its dead-man byte write-locked first, and a new empty
//   log, both made in the own folder, take the index's and the log's names; the folder is
//   flushed again (a power loss never keeps the database's rename without the log's: a new
//   database beside the foreign log would read its frames); store.sync's counter is raised;
//   the kept copy takes store.db's name; the folder is flushed; the own folder is removed.
// Only files made in the own folder, which no other account enters, take the names: a file
// another account made, linked or renamed (at a kept copy's name, at the log's) is never
// placed, nor taken for one a cut take-back placed. SQLite's lock on the old database is
// let go only then: a process that opened the old database begins nothing on it before
// the new files are in place, and then finds it moved at its first transaction
// (check_files_locked). Cut anywhere, the names hold the foreign files, or the foreign
// database beside the take-back's empty index or log with the kept copy in the own folder
// (which the next attempt places), or the new files.
LONG registry_store::take_back_attempt_locked(bool& again) {
  again = false;
  if (LONG locked = lock_writer(false); locked != ERROR_SUCCESS) {
    if (locked != status(ERROR_TIMEOUT) || !shared_) return locked;
    return take_back_postponed_locked("once the writers' lock is free (held by " +
                                      lock_holder_text(shared_watch_.fd, lock_request::ofd, F_WRLCK, kWriterByte, 1) +
                                      ")");
  }
  struct unlock_at_end {
    registry_store* store;
    bool held = true;
    void release() {
      if (std::exchange(held, false)) store->unlock_writer();
    }
    ~unlock_at_end() { release(); }
  } writers{this};
  remove_writer_leftovers_locked();
  // Another of the layer's fixed files linked at a store file's name (a gate, by the
  // account whose store was there) holds nothing of the store: its name is removed, as if
  // that account had removed its file, and its other name keeps it.
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
    struct stat st {};
    if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !linked_fixed_file(folder_fd_, st, name))
      continue;
    const std::string path = folder_ + "/" + name;
    if (::unlinkat(folder_fd_, name, 0) == 0)
      say_once(path + " (linked)", path + " was another of the machine's files linked there (" +
                                       std::to_string(st.st_nlink) + " links): the name is removed");
  }
  // A kept copy that is the store until it is placed: placed as it is, with nothing read
  // again from the files at the names.
  detail::fd_holder own(open_own_folder(folder_fd_, folder_, owner_, false));
  std::optional<kept_copy> kept;
  if (own.get() >= 0) kept = settle_kept_copies(folder_fd_, own.get(), folder_, owner_.uid);
  const bool foreign = foreign_file("store.db") || foreign_file("store.db-wal") || foreign_file("store.db-shm");
  if (!kept && !foreign) return ERROR_SUCCESS;
  const auto postponed = [&](const std::string& why) {
    writers.release();
    return take_back_postponed_locked(why);
  };
  // A lock on the store's files held: waited for (after a pause, without the writers' lock)
  // unless it is another account's process's or this process's own.
  const auto held_by = [&](const lock_holder& holder) {
    writers.release();
    ask_holders_to_let_go();
    const bool not_asked = holder.found == lock_holder::state::live &&
                           ((holder.uid != owner_.uid && holder.uid != 0) || holder.pid == ::getpid());
    if (!not_asked && before(monotonic_now(), call_deadline_)) {
      again = true;
      return status(ERROR_SUCCESS);
    }
    return take_back_postponed_locked("once no program has it open (held by " + describe(holder) + ")");
  };
  // The index at the name, if any: no process maps it while its dead-man byte is ours.
  index_lock old_index(::openat(folder_fd_, "store.db-shm", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (old_index.fd() < 0 && errno != ENOENT)
    return postponed("at the next use by root (this account can't open " + folder_ + "/store.db-shm: " +
                     std::strerror(errno) + ")");
  if (old_index.fd() >= 0 && !old_index.take())
    return held_by(find_lock_holder(old_index.fd(), lock_request::ofd, F_WRLCK, kIndexDeadMan, 1));
  if (own.get() < 0) own.reset(open_own_folder(folder_fd_, folder_, owner_, true));
  if (own.get() < 0)
    return postponed("at a later use (" + folder_ + "/" + kOwnFolder + ": " + std::strerror(errno) + ")");
  const int own_fd = own.get();
  // SQLite's exclusive lock on the foreign database (its pending, reserved and shared
  // bytes), tried: it fails where another process holds SQLite's lock on it, and keeps a
  // process that opened it from beginning anything on it before the new files are in
  // place (it then finds it moved at its first transaction, check_files_locked). Let go
  // only once they are.
  struct database_lock {
    int fd = -1;
    ~database_lock() { release(); }
    void release() {
      if (fd < 0) return;
      struct flock lock {};
      lock.l_type = F_UNLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kSqliteLockBytes;
      lock.l_len = kSqliteLockLength;
      ::fcntl(fd, F_SETLK, &lock);
      ::close(std::exchange(fd, -1));
    }
  } foreign_database;
  const auto step_done = [this](take_back_step step) {
    if (on_take_back_step_) on_take_back_step_(step);
  };
  const auto make = [this, own_fd](const std::string& name) {
    const int fd = ::openat(own_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) give_to_owner(owner_, fd, folder_ + "/" + kOwnFolder + "/" + name);
    return fd;
  };
  const std::string temp_source = temporary_name("source.db");
  const std::string temp_db = temporary_name("store.db");
  const std::string temp_log = temporary_name("store.db-wal");
  const std::string temp_index = temporary_name("store.db-shm");
  remove_at_end temporaries{own_fd, {temp_source, temp_db, temp_log, temp_index}};
  if (!kept) {
    foreign_database.fd = ::openat(folder_fd_, "store.db", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (foreign_database.fd < 0)
      return postponed("at the next use by root (this account can't open it for reading and writing: " +
                       std::string(std::strerror(errno)) + ")");
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSqliteLockBytes;
    lock.l_len = kSqliteLockLength;
    if (::fcntl(foreign_database.fd, F_SETLK, &lock) != 0) {
      if (errno != EAGAIN && errno != EACCES)
        return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
      const lock_holder holder =
          find_lock_holder(foreign_database.fd, lock_request::posix, F_WRLCK, kSqliteLockBytes, kSqliteLockLength);
      ::close(std::exchange(foreign_database.fd, -1));
      return held_by(holder);
    }
    // The foreign database and its log, read through descriptors of this process's and
    // copied byte for byte into the own folder: SQLite opens only those copies (a log it
    // opens as root it gives to its database's owner, and the file at the log's name may be
    // another account's link to a file of the owner's).
    kept_copy made;
    made.generation = shared_generation() + 1;
    struct stat st {};
    if (::fstat(foreign_database.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return postponed("at a later use (its files are not regular files)");
    made.database = mark_of(st);
    const detail::fd_holder foreign_log(
        ::openat(folder_fd_, "store.db-wal", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (foreign_log.get() < 0 && errno != ENOENT)
      return postponed("at the next use by root (this account can't open " + folder_ + "/store.db-wal: " +
                       std::strerror(errno) + ")");
    if (foreign_log.get() >= 0) {
      if (::fstat(foreign_log.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return postponed("at a later use (its files are not regular files)");
      made.log = mark_of(st);
    }
    int failed = 0;
    {
      const detail::fd_holder source_db(make(temp_source));
      const detail::fd_holder source_log(foreign_log.get() >= 0 ? make(temp_source + "-wal") : -1);
      if (source_db.get() < 0 || (foreign_log.get() >= 0 && source_log.get() < 0))
        failed = errno;
      if (!failed) failed = copy_bytes(foreign_database.fd, source_db.get());
      if (!failed && foreign_log.get() >= 0) failed = copy_bytes(foreign_log.get(), source_log.get());
    }
    if (failed) return postponed("at a later use (the copy failed: " + std::string(std::strerror(failed)) + ")");
    sqlite3* source = nullptr;
    struct close_at_end {
      sqlite3*& db;
      ~close_at_end() {
        if (!db) return;
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db);
      }
    } source_closer{source};
    int rc = sqlite3_open_v2(through(own_fd, temp_source).c_str(), &source,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, descriptor_vfs());
    // The index in its heap: none is made beside the source.
    if (rc == SQLITE_OK) rc = exec(source, "PRAGMA locking_mode=EXCLUSIVE");
    if (rc == SQLITE_OK) rc = begin_read(source);
    if (rc != SQLITE_OK) {
      writers.release();
      const LONG s = sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
      return s == ERROR_SUCCESS ? status(ERROR_REGISTRY_IO_FAILED) : s;
    }
    const detail::fd_holder made_db(make(temp_db));
    if (made_db.get() < 0) return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
    const auto open_copy = [own_fd, &temp_db](sqlite3*& copy) {
      int opened = sqlite3_open_v2(through(own_fd, temp_db).c_str(), &copy,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, descriptor_vfs());
      // Its journal in memory: a copy that fails is removed whole.
      if (opened == SQLITE_OK) opened = exec(copy, "PRAGMA journal_mode=MEMORY");
      return opened;
    };
    // The file format's write and read versions: 1 (rollback mode) and 2 (WAL mode).
    const unsigned char rollback_versions[2] = {1, 1};
    const unsigned char wal_versions[2] = {2, 2};
    sqlite3* copy = nullptr;
    rc = open_copy(copy);
    if (rc == SQLITE_OK) {
      sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
      if (backup == nullptr) {
        rc = sqlite3_errcode(copy);
      } else {
        const int stepped = sqlite3_backup_step(backup, -1);
        rc = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE) rc = stepped;
      }
    }
    sqlite3_close_v2(std::exchange(copy, nullptr));
    if (rc == SQLITE_OK && ::pwrite(made_db.get(), rollback_versions, 2, 18) != 2) failed = errno;
    if (rc == SQLITE_OK && !failed) {
      rc = open_copy(copy);
      const std::string raise = "UPDATE meta SET value = " + std::to_string(made.generation) +
                                " WHERE name IN ('generation', 'log_floor')";
      if (rc == SQLITE_OK) rc = exec(copy, raise.c_str());
      sqlite3_close_v2(std::exchange(copy, nullptr));
    }
    if (rc == SQLITE_OK && !failed && (::pwrite(made_db.get(), wal_versions, 2, 18) != 2 || ::fsync(made_db.get()) != 0))
      failed = errno;
    if (rc != SQLITE_OK || failed)
      return postponed("at a later use (the copy failed: " +
                       std::string(rc != SQLITE_OK ? sqlite3_errstr(rc) : std::strerror(failed)) + ")");
    step_done(take_back_step::copy_flushed);
    if (::renameat(own_fd, temp_db.c_str(), own_fd, made.name().c_str()) != 0)
      return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
    step_done(take_back_step::copy_kept);
    kept = made;
    sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(std::exchange(source, nullptr));
    for (const std::string& name : {temp_source, temp_source + "-wal"}) ::unlinkat(own_fd, name.c_str(), 0);
  }
  // A new empty index and a new empty log, made in the own folder, take the names.
  index_lock made_index(make(temp_index));
  const detail::fd_holder made_log(make(temp_log));
  if (!made_index.take() || made_log.get() < 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  sync_folder(own_fd);
  if (::renameat(own_fd, temp_index.c_str(), folder_fd_, "store.db-shm") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::index_placed);
  if (::renameat(own_fd, temp_log.c_str(), folder_fd_, "store.db-wal") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::log_placed);
  sync_folder(folder_fd_);
  // Raised before the new database is in place: a process that looks meanwhile reads the
  // store again, and finds its files taken back once it holds the writers' lock.
  const std::uint64_t generation = std::max(shared_generation(), kept->generation);
  set_shared_generation(generation);
  if (::renameat(own_fd, kept->name().c_str(), folder_fd_, "store.db") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::database_placed);
  sync_folder(folder_fd_);
  wake_watchers(generation);
  // SQLite's lock on the foreign database is let go before the index's locks.
  foreign_database.release();
  // The own folder goes where nothing else waits in it (the index and log temporaries are
  // gone with their renames).
  ::unlinkat(folder_fd_, kOwnFolder, AT_REMOVEDIR);
  return ERROR_SUCCESS;
}

}  // namespace kvn::platform
