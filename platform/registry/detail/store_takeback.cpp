// The take-back of the store's files that another account made, and the sweeps of what
// killed makers of the store's files left. Part of registry_store (registry_store.h).
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/detail/fd_holder.h"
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

// True the first time this process asks about `what`.
bool first_in_process(const std::string& what) {
  static std::mutex lock;
  static auto* asked = new std::set<std::string>;
  std::lock_guard guard(lock);
  return asked->insert(what).second;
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

// Removes the files temporary_name made beside `file` in the folder open at
// `folder_fd` (with their SQLite journals when `journals`): left by makers killed
// before they put them in place. Only called under the lock their makers hold.
void remove_temporaries(int folder_fd, std::string_view file, bool journals) {
  std::vector<std::string> doomed;
  detail::for_each_entry(folder_fd, [&](const dirent& entry) {
    std::string_view name(entry.d_name);
    if (journals && name.ends_with("-journal")) name.remove_suffix(8);
    if (temporary_of(name, file)) doomed.emplace_back(entry.d_name);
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

// Takes an open-file-description write lock on the index's dead-man byte through `fd`, not
// waited for.
bool lock_dead_man(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kIndexDeadMan;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void sync_folder(int folder_fd) {
  const int folder = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  [[maybe_unused]] const int synced = ::fsync(folder);
  ::close(folder);
}

}  // namespace

// Under the writers' lock, which a maker of a new store.db holds from making its
// temporary file until removing it: removes those that killed makers left, once
// per process and folder.
void registry_store::sweep_writer_leftovers() {
  swept_writer_leftovers_ = true;
  if (!makes_files_ || !first_in_process(folder_ + "/store.db")) return;
  remove_temporaries(folder_fd_, "store.db", true);
}

// The same for store.sync, whose makers hold the folder lock.
void registry_store::sweep_sync_leftovers() {
  if (swept_sync_leftovers_ || !makes_files_) return;
  swept_sync_leftovers_ = true;
  if (!first_in_process(folder_ + "/store.sync")) return;
  folder_lock lock;
  if (lock.take(folder_fd_, call_deadline_, folder_) == ERROR_SUCCESS) remove_temporaries(lock.fd(), "store.sync", false);
}

// The store files another account made (left by an earlier build, under which every
// account made them, or put there by root by hand) are made again as this process's:
// store.changed and store.sync replaced whole (store.sync as a damaged one is: retired,
// then renamed over, so that the processes that map it map the new one), and store.db,
// its log and its index with their content (take_back_database_locked).
LONG registry_store::take_back_foreign_locked() {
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
  if (take_back_database_locked()) return ERROR_SUCCESS;
  if (damage_.empty()) damage_ = "the registry's files in " + folder_ + " could not be taken back";
  return status(ERROR_REGISTRY_IO_FAILED);
}

// Store files that another account made (store.db, its log or its index) are that
// account's: it could go on writing them. They are made again here with their content,
// only where no other process has the store's index mapped, and nothing but the new files
// is written or removed:
// - the writers' lock and an open-file-description write lock on the index's dead-man
//   byte are taken, neither waited for: every connection of another process holds a read
//   lock there (SQLite's) for as long as it is open in WAL mode, so none is open now, and
//   none begins while the lock is held (SQLite retries for about 10 s, then answers
//   SQLITE_PROTOCOL, a busy lock);
// - the foreign database and its log are read by a connection of its own, with
//   locking_mode=EXCLUSIVE set before its first read: SQLite keeps the index in its heap
//   (the shared one is never opened) and its exclusive lock on the database fails where
//   another process holds SQLite's lock on it;
// - the content is copied by the backup interface into a new file of this process's, its
//   change counter raised past every copy of the tree (so every process reads the new
//   store whole), made a WAL-mode file and flushed;
// - a new empty index, its dead-man byte write-locked first, takes the index's name, then
//   a new empty log the log's, then the new database the database's, and the folder is
//   flushed. The reading connection is closed only then, without the checkpoint at the
//   close (which would write into the foreign database): until then it keeps SQLite's
//   exclusive lock on the old database, so a process that opened the old database begins
//   nothing on it before the new files are in place, and then finds it moved at its first
//   transaction (check_files_locked).
// Anything that fails leaves the foreign files in place and says why (the holder of a lock
// that postpones it, a file this account can't open for reading and writing): each call
// answers ERROR_REGISTRY_IO_FAILED until a later one takes them back.
bool registry_store::take_back_database_locked() {
  const auto postponed = [this](const std::string& why) {
    std::string file = "store.db";
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"})
      if (foreign_file(name)) {
        file = name;
        break;
      }
    struct stat st {};
    ::fstatat(folder_fd_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    damage_ = "the registry file " + folder_ + "/" + file + " belongs to " + account_of(st.st_uid) +
              ", not to the machine folder's owner or root; it is made again with its content for the owner " + why;
    say_once(folder_ + "/" + file + " (another account's) " + why, damage_);
    return false;
  };
  if (!try_lock_writer())
    return postponed("once the writers' lock is free (held by " +
                     lock_holder_text(shared_watch_.fd, lock_request::ofd, F_WRLCK, kWriterByte, 1) + ")");
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};
  if (!shared_intact()) return false;
  // The index at the name, if any: no process maps it while its dead-man byte is ours.
  const detail::fd_holder old_index(
      ::openat(folder_fd_, "store.db-shm", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (old_index.get() < 0 && errno != ENOENT)
    return postponed("at the next use by root (this account can't open " + folder_ + "/store.db-shm: " +
                     std::strerror(errno) + ")");
  if (old_index.get() >= 0 && !lock_dead_man(old_index.get()))
    return postponed("once no program has it open (held by " +
                     lock_holder_text(old_index.get(), lock_request::ofd, F_WRLCK, kIndexDeadMan, 1) + ")");
  sqlite3* source = nullptr;
  struct close_at_end {
    sqlite3*& db;
    ~close_at_end() {
      if (!db) return;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close_v2(db);
    }
  } source_closer{source};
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
    return postponed("once no program has it open (held by " +
                     (db.get() >= 0 ? lock_holder_text(db.get(), lock_request::posix, F_WRLCK, 0x40000000, 512)
                                    : std::string("a holder that is unknown")) +
                     ")");
  }
  if (rc != SQLITE_OK) {
    sql_failure(rc, ERROR_REGISTRY_IO_FAILED);
    return false;
  }
  const std::uint64_t generation = shared_generation() + 1;
  // The new database: copied, its counter raised, made a WAL-mode file, flushed.
  const std::string temp_db = temporary_name("store.db");
  const std::string temp_log = temporary_name("store.db-wal");
  const std::string temp_index = temporary_name("store.db-shm");
  struct remove_at_end {
    int folder;
    std::vector<std::string> names;
    ~remove_at_end() {
      for (const auto& name : names) {
        ::unlinkat(folder, name.c_str(), 0);
        ::unlinkat(folder, (name + "-journal").c_str(), 0);
      }
    }
  } temporaries{folder_fd_, {temp_db, temp_log, temp_index}};
  const auto make = [this](const std::string& name) {
    const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) give_to_owner(owner_, fd, folder_ + "/" + name);
    return fd;
  };
  const detail::fd_holder made_db(make(temp_db));
  if (made_db.get() < 0) return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  {
    sqlite3* copy = nullptr;
    rc = sqlite3_open_v2(through_folder(temp_db).c_str(), &copy,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, descriptor_vfs());
    // No journal beside it: a copy that fails is removed whole.
    if (rc == SQLITE_OK) rc = exec(copy, "PRAGMA journal_mode=MEMORY");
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
    if (rc == SQLITE_OK) {
      const std::string raise = "UPDATE meta SET value = " + std::to_string(generation) +
                                " WHERE name IN ('generation', 'log_floor')";
      rc = exec(copy, raise.c_str());
    }
    sqlite3_close_v2(copy);
  }
  // The file format's write and read versions 2: a database in WAL mode.
  const unsigned char wal_versions[2] = {2, 2};
  if (rc != SQLITE_OK || ::pwrite(made_db.get(), wal_versions, 2, 18) != 2 || ::fsync(made_db.get()) != 0)
    return postponed("at a later use (the copy failed: " +
                     std::string(rc != SQLITE_OK ? sqlite3_errstr(rc) : std::strerror(errno)) + ")");
  const detail::fd_holder made_index(make(temp_index));
  const detail::fd_holder made_log(make(temp_log));
  if (made_index.get() < 0 || made_log.get() < 0 || !lock_dead_man(made_index.get()))
    return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  for (const auto& [from, to] : {std::pair{&temp_index, "store.db-shm"}, std::pair{&temp_log, "store.db-wal"},
                                 std::pair{&temp_db, "store.db"}})
    if (::renameat(folder_fd_, from->c_str(), folder_fd_, to) != 0)
      return postponed("at a later use (" + std::string(std::strerror(errno)) + ")");
  sync_folder(folder_fd_);
  set_shared_generation(generation);
  wake_watchers(generation);
  // The reading connection closes (its exclusive lock let go) before the index's locks.
  sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(std::exchange(source, nullptr));
  return true;
}

}  // namespace kvn::platform
