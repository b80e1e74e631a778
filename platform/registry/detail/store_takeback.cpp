// The take-back of the store's files that another account made, and the sweeps of what
// killed makers of the store's files left. Part of registry_store (registry_store.h).
//
// The take-back of store.db, its log and its index, in the order of its steps (each
// survives a kill or a power loss at any point; see take_back_database_locked):
//  1. the writers' lock, waited for within the call's deadline;
//  2. the dead-man byte of the index at the name, then SQLite's exclusive lock on the
//     foreign database through a reading connection of its own: both only tried, the
//     writers' lock let go before any wait for them;
//  3. a whole copy of the foreign database and its log, made under a temporary name with
//     no log or index of its own, its counter raised, flushed;
//  4. the copy takes its kept name, which records the foreign files it was made from;
//  5. the folder flushed; a new empty index and a new empty log take the names (where
//     those at the names are not already the take-back's); the folder flushed again;
//  6. the copy takes store.db's name; the folder flushed.
// A kept copy found by a later call whose foreign files are still at the names is placed
// (step 5 and 6, nothing copied again); one whose foreign database is gone is removed.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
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
std::atomic<asked_state*> g_asked{nullptr};
std::atomic<asked_state*> g_asked_left_at_fork{nullptr};
[[maybe_unused]] const bool g_asked_afresh_in_child = (detail::start_afresh_in_child([] {
                                                         g_asked_left_at_fork.store(g_asked.load(std::memory_order_relaxed),
                                                                                    std::memory_order_relaxed);
                                                         g_asked.store(nullptr, std::memory_order_release);
                                                       }),
                                                       true);

// True the first time this process asks about `what`.
bool first_in_process(const std::string& what) {
  asked_state* state = g_asked.load(std::memory_order_acquire);
  if (state == nullptr) {
    auto* fresh = new asked_state;
    if (g_asked.compare_exchange_strong(state, fresh, std::memory_order_acq_rel))
      state = fresh;
    else
      delete fresh;
  }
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

// The name of a whole copy kept until it is placed: store.db.kept.<generation>.<the foreign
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

// A store file at its name that a take-back placed and nothing used since: an empty regular
// file of the owner's or root's.
bool placed_empty(const struct stat& st, uid_t owner) {
  return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_uid == owner || st.st_uid == 0);
}

// Whether the kept copy `kept`, a file of the owner's or root's, was made from the files at
// the names now: the foreign
// database unchanged at store.db's name, and at the log's either the log it was made with,
// unchanged, or the empty log of the take-back that made it.
bool kept_copy_fits(const kept_copy& kept, int folder, uid_t owner) {
  file_mark database, log;
  struct stat log_stat {};
  // Only a copy a take-back of the owner's or root's made: another account of an opened
  // machine may make files in the folder, under any name.
  struct stat copy {};
  if (::fstatat(folder, kept.name().c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode) ||
      (copy.st_uid != owner && copy.st_uid != 0))
    return false;
  if (!mark_at(folder, "store.db", database) || database.inode == 0 || database != kept.database) return false;
  if (!mark_at(folder, "store.db-wal", log, &log_stat)) return false;
  return log == kept.log || (log.inode != 0 && placed_empty(log_stat, owner));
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
  std::vector<std::string> stale;
  detail::for_each_entry(folder_fd_, [&](const dirent& entry) {
    if (!std::string_view(entry.d_name).starts_with(kKeptPrefix)) return;
    const auto kept = kept_copy::from_name(entry.d_name);
    if (!kept || !kept_copy_fits(*kept, folder_fd_, owner_.uid)) stale.emplace_back(entry.d_name);
  });
  for (const auto& name : stale) ::unlinkat(folder_fd_, name.c_str(), 0);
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
        give_to_owner(owner_, made, folder_ + "/" + temp);
        placed = ::renameat(folder_fd_, temp.c_str(), folder_fd_, "store.changed") == 0;
        if (!placed) ::unlinkat(folder_fd_, temp.c_str(), 0);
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
  if (!foreign_file("store.db") && !foreign_file("store.db-wal") && !foreign_file("store.db-shm")) return ERROR_SUCCESS;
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
//   of killed makers of store.db's files (a take-back's included) are removed, with any kept
//   copy whose foreign database is no longer at store.db's name;
// - an open-file-description write lock on the index's dead-man byte, tried: every
//   connection of another process holds a read lock there (SQLite's) for as long as it is
//   open in WAL mode, so none is open now, and none begins while the lock is held (SQLite
//   retries for about 10 s, then answers SQLITE_PROTOCOL, a busy lock);
// - the foreign database and its log are read by a connection of its own, with
//   locking_mode=EXCLUSIVE set before its first read: SQLite keeps the index in its heap
//   (the shared one is never opened) and its exclusive lock on the database, tried, fails
//   where another process holds SQLite's lock on it. Where either lock is held, the
//   writers' lock is let go before anything else (a process whose connection holds the
//   index waits for the writers' lock in its own write), store.sync's word asks idle
//   holders to let go, and the attempt ends: answered at once where the holder is another
//   account's process (it is not asked), waited for otherwise;
// - without a kept copy made from these files: the content is copied by the backup
//   interface into a new file of this process's under a temporary name. The copy's header
//   says WAL mode (page 1 is the foreign database's); before its counter is raised past
//   every copy of the tree (so every process reads the new store whole) its header says
//   rollback mode, so that no log or index is made beside it, then WAL mode again, and it
//   is flushed. Then it takes its kept name, which records the files it was made from: from
//   here on it is never removed while those files are at the names;
// - the folder is flushed (the kept name outlives a power loss before any store file is
//   renamed over); a new empty index, its dead-man byte write-locked first, takes the
//   index's name, then a new empty log the log's (each only where the file at the name is
//   not already an empty one of the owner's or root's: a cut take-back's); the folder is
//   flushed again (a power loss never keeps the database's rename without the log's: a new
//   database beside the foreign log would read its frames); store.sync's counter is raised;
//   the kept copy takes store.db's name; the folder is flushed.
// The reading connection is closed only then, without the checkpoint at the close (which
// would write into the foreign database): until then it keeps SQLite's exclusive lock on
// the old database, so a process that opened the old database begins nothing on it before
// the new files are in place, and then finds it moved at its first transaction
// (check_files_locked). Cut anywhere, the names hold the foreign files, or the foreign
// database beside the take-back's empty index or log with the kept copy beside them (which
// the next attempt places), or the new files.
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
  if (!foreign_file("store.db") && !foreign_file("store.db-wal") && !foreign_file("store.db-shm")) return ERROR_SUCCESS;
  remove_writer_leftovers_locked();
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
  // A copy a cut take-back kept, made from the files at the names: placed as it is. Its
  // files are not opened again (a connection of root's would give the empty log at the
  // name to the database's owner, as SQLite does with a log it opens).
  std::optional<kept_copy> kept;
  detail::for_each_entry(folder_fd_, [&](const dirent& entry) {
    if (kept) return;
    if (auto found = kept_copy::from_name(entry.d_name); found && kept_copy_fits(*found, folder_fd_, owner_.uid))
      kept = *found;
  });
  sqlite3* source = nullptr;
  struct close_at_end {
    sqlite3*& db;
    ~close_at_end() {
      if (!db) return;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close_v2(db);
    }
  } source_closer{source};
  if (!kept) {
    int rc = open_existing_database(through_folder("store.db"), source, &call_deadline_);
    if (rc == SQLITE_OK && sqlite3_db_readonly(source, "main") == 1) rc = SQLITE_READONLY;
    if (rc != SQLITE_OK)
      return postponed("at the next use by root (this account can't open it for reading and writing: " +
                       std::string(sqlite3_errstr(rc)) + ")");
    sqlite3_busy_handler(source, nullptr, nullptr);
    rc = exec(source, "PRAGMA locking_mode=EXCLUSIVE");
    if (rc == SQLITE_OK) rc = begin_read(source);
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
      const detail::fd_holder db(::openat(folder_fd_, "store.db", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      return held_by(db.get() >= 0 ? find_lock_holder(db.get(), lock_request::posix, F_WRLCK, 0x40000000, 512)
                                   : lock_holder{});
    }
    if (rc != SQLITE_OK) {
      writers.release();
      const LONG s = sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
      return s == ERROR_SUCCESS ? status(ERROR_REGISTRY_IO_FAILED) : s;
    }
  }
  const auto step_done = [this](take_back_step step) {
    if (on_take_back_step_) on_take_back_step_(step);
  };
  const auto make = [this](const std::string& name) {
    const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) give_to_owner(owner_, fd, folder_ + "/" + name);
    return fd;
  };
  const std::string temp_db = temporary_name("store.db");
  const std::string temp_log = temporary_name("store.db-wal");
  const std::string temp_index = temporary_name("store.db-shm");
  remove_at_end temporaries{folder_fd_, {temp_db, temp_log, temp_index}};
  if (!kept) {
    kept_copy made;
    made.generation = shared_generation() + 1;
    if (!mark_at(folder_fd_, "store.db", made.database) || !mark_at(folder_fd_, "store.db-wal", made.log))
      return postponed("at a later use (its files are not regular files)");
    const detail::fd_holder made_db(make(temp_db));
    if (made_db.get() < 0) return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
    const auto open_copy = [this, &temp_db](sqlite3*& copy) {
      int opened = sqlite3_open_v2(through_folder(temp_db).c_str(), &copy,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, descriptor_vfs());
      // Its journal in memory: a copy that fails is removed whole.
      if (opened == SQLITE_OK) opened = exec(copy, "PRAGMA journal_mode=MEMORY");
      return opened;
    };
    // The file format's write and read versions: 1 (rollback mode) and 2 (WAL mode).
    const unsigned char rollback_versions[2] = {1, 1};
    const unsigned char wal_versions[2] = {2, 2};
    sqlite3* copy = nullptr;
    int rc = open_copy(copy);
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
    int failed = 0;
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
    if (::renameat(folder_fd_, temp_db.c_str(), folder_fd_, made.name().c_str()) != 0)
      return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
    step_done(take_back_step::copy_kept);
    kept = made;
  }
  // The index and the log at the names: new empty ones, unless they already are (a cut
  // take-back's, which the kept copy goes with).
  struct stat st {};
  const bool index_placed = old_index.fd() >= 0 && ::fstat(old_index.fd(), &st) == 0 && placed_empty(st, owner_.uid);
  const bool log_placed =
      ::fstatat(folder_fd_, "store.db-wal", &st, AT_SYMLINK_NOFOLLOW) == 0 && placed_empty(st, owner_.uid);
  index_lock made_index(index_placed ? -1 : make(temp_index));
  const detail::fd_holder made_log(log_placed ? -1 : make(temp_log));
  if ((!index_placed && !made_index.take()) || (!log_placed && made_log.get() < 0))
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  sync_folder(folder_fd_);
  if (!index_placed && ::renameat(folder_fd_, temp_index.c_str(), folder_fd_, "store.db-shm") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::index_placed);
  if (!log_placed && ::renameat(folder_fd_, temp_log.c_str(), folder_fd_, "store.db-wal") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::log_placed);
  sync_folder(folder_fd_);
  // Raised before the new database is in place: a process that looks meanwhile reads the
  // store again, and finds its files taken back once it holds the writers' lock.
  const std::uint64_t generation = std::max(shared_generation(), kept->generation);
  set_shared_generation(generation);
  if (::renameat(folder_fd_, kept->name().c_str(), folder_fd_, "store.db") != 0)
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  step_done(take_back_step::database_placed);
  sync_folder(folder_fd_);
  wake_watchers(generation);
  // The reading connection closes (its exclusive lock let go) before the index's locks.
  if (source) {
    sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(std::exchange(source, nullptr));
  }
  return ERROR_SUCCESS;
}

}  // namespace kvn::platform
