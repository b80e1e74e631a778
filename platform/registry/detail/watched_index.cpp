#include "platform/registry/detail/watched_index.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/detail/fork_guard.h"
#include "platform/exceptions/detail/shared_mappings.h"

namespace kvn::platform::detail {
namespace {

// SQLite's shared-memory record of one database file in this process: the regions
// it mapped, each watched, and the cut mark they share.
struct index_record {
  std::atomic<bool> cut{false};
  std::vector<std::pair<const void*, int>> regions;  // address, watch slot
  int connections = 0;  // connections that mapped one of its regions and did not unmap them yet
  file_identity at_name;  // the file at the index's name when this process first mapped it
};

// What this VFS keeps beside the base VFS's file object.
struct file_extra {
  const sqlite3_io_methods* base = nullptr;  // the base's methods; null when not wrapped
  index_record* record = nullptr;            // the shared index this connection maps
  const char* log = nullptr;                 // the database's write-ahead log (SQLite's string, kept until xClose)
  const char* database = nullptr;            // the database's own name (SQLite's string, kept until xClose)
  const sqlite3_io_methods* log_base = nullptr;  // a log's: the base's methods
};

const sqlite3_vfs* g_base = nullptr;
std::size_t g_extra_offset = 0;

file_identity identity_at(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_uid)};
}

// The machine folder's owner for a file of a store (`name`: <folder>/<file>): the owner of
// the store folder's parent; false where it can't be looked at.
bool machine_owner_of(const char* name, uid_t& owner) {
  const char* cut = std::strrchr(name, '/');
  if (!cut) return false;
  const std::string parent = std::string(name, static_cast<std::size_t>(cut - name)) + "/..";
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return false;
  owner = st.st_uid;
  return true;
}

// Whether this process may make a file of the store `name` is in: its account is root or
// the machine folder's owner.
bool may_make_beside(const char* name) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  uid_t owner = 0;
  return machine_owner_of(name, owner) && owner == self;
}

// What the VFS keeps for the whole process, each list with its lock. The records' lock
// is held across a wait (unwatch_shared_mapping's, for a fault handler of another
// thread), and the store's watch takes both at each look: no fork waits for them. A child
// forked without exec starts them afresh, empty: what the parent's lists hold belongs to
// the parent's connections, which the child never uses nor closes (kept reachable, as a
// region's watch may still point into a record).
struct vfs_lists {
  // The logs this VFS opened, each with the file at its name when it was opened.
  std::mutex logs_lock;
  std::map<const sqlite3_file*, file_identity> logs;
  std::mutex records_lock;
  std::vector<index_record*> records;
  // The wrapped copies of the base's method tables (main databases', logs').
  std::mutex methods_lock;
  std::vector<std::pair<const sqlite3_io_methods*, sqlite3_io_methods*>> wrapped;
  std::vector<std::pair<const sqlite3_io_methods*, sqlite3_io_methods*>> log_wrapped;
};

// Made at the first use, without a lock (a fork can't find it half made).
constinit made_anew_in_child<vfs_lists> g_lists;
[[maybe_unused]] const bool g_lists_afresh_in_child = (start_afresh_in_child([] { g_lists.forget(); }), true);

vfs_lists& lists() { return g_lists.get(); }

std::atomic<void (*)(const char*)> g_look_hook{nullptr};

void run_look_hook(const char* held) {
  if (auto* hook = g_look_hook.load(std::memory_order_acquire)) hook(held);
}

std::mutex& logs_lock() { return lists().logs_lock; }
std::map<const sqlite3_file*, file_identity>& logs() { return lists().logs; }

std::mutex& records_lock() { return lists().records_lock; }
// Never destroyed: connections may close while the process runs its exit handlers.
std::vector<index_record*>& records() { return lists().records; }

file_extra& extra_of(sqlite3_file* file) {
  return *reinterpret_cast<file_extra*>(reinterpret_cast<char*>(file) + g_extra_offset);
}

bool holds(const index_record& record, const void* address) {
  return std::any_of(record.regions.begin(), record.regions.end(),
                     [&](const auto& region) { return region.first == address; });
}

// Under records_lock(): the connection no longer maps its record; the last one to
// leave ends the watches before SQLite unmaps the regions.
void leave_record(file_extra& extra) {
  index_record* record = std::exchange(extra.record, nullptr);
  if (!record || --record->connections > 0) return;
  for (const auto& region : record->regions) unwatch_shared_mapping(region.second);
  auto& all = records();
  all.erase(std::remove(all.begin(), all.end(), record), all.end());
  delete record;
}

// The index's layout: 32 KiB regions, the first of which begins with 136 bytes of
// headers and then indexes the log's first 4062 frames; each later region indexes 4096
// more. A frame of the log is a 24-byte header and a page of at least 512 bytes,
// after the log's own 32-byte header.
constexpr long long kFirstRegionFrames = 4062;
constexpr long long kRegionFrames = 4096;
constexpr long long kLogHeader = 32;
constexpr long long kSmallestFrame = 24 + 512;

// Whether the log, as long as it is now, may hold a frame that `region` indexes. SQLite
// writes a frame to the log before it indexes it, and keeps a frame that a reader may
// use in the log, so a region past the log's frames is never needed: it is what a
// garbled index asks for (a frame count that SQLite takes from the index's first
// header copy without checking it, as when it rolls a write transaction back). Mapping
// it would grow the shared file up to its offset and map every region before it, one
// mapping each, until the process runs out of mappings. Counted with the smallest
// page, so that any page size passes.
bool log_may_need(const char* log, int region) {
  if (region <= 0 || !log) return true;
  struct stat st {};
  if (::lstat(log, &st) != 0 || st.st_size <= kLogHeader) return false;
  const long long frames = (st.st_size - kLogHeader) / kSmallestFrame;
  return frames > kFirstRegionFrames + (region - 1LL) * kRegionFrames;
}

int map_region(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  file_extra& extra = extra_of(file);
  if (!log_may_need(extra.log, region)) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  // Another account's process never makes the index: SQLite would make it at the name.
  if (!extra.record && extra.database && !may_make_beside(extra.database) &&
      !identity_at(std::string(extra.database) + "-shm").known) {
    *out = nullptr;
    return SQLITE_IOERR_SHMOPEN;
  }
  const int rc = extra.base->xShmMap(file, region, size, extend, out);
  if ((rc != SQLITE_OK && (rc & 0xFF) != SQLITE_READONLY) || *out == nullptr) return rc;
  const void* address = const_cast<const void*>(*out);
  std::lock_guard guard(records_lock());
  index_record* record = extra.record;
  if (!record) {
    // Every connection to the file in this process is given the same regions: one
    // already watched names the record.
    for (index_record* known : records())
      if (holds(*known, address)) record = known;
    if (!record) {
      record = new index_record;
      if (extra.database) record->at_name = identity_at(std::string(extra.database) + "-shm");
      records().push_back(record);
    }
    extra.record = record;
    ++record->connections;
  }
  if (!holds(*record, address)) {
    const int slot = watch_shared_mapping(const_cast<void*>(address), static_cast<std::size_t>(size), &record->cut,
                                          rc == SQLITE_OK ? PROT_READ | PROT_WRITE : PROT_READ);
    // Not watched, not used: SQLite asks for the region again on its next access.
    if (slot < 0) {
      *out = nullptr;
      return SQLITE_IOERR_SHMMAP;
    }
    record->regions.emplace_back(address, slot);
  }
  // A region of a cut index holds zeros that no other process sees.
  if (record->cut.load()) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  return rc;
}

int lock_index(sqlite3_file* file, int offset, int n, int flags) {
  file_extra& extra = extra_of(file);
  // Unlocks always go through: SQLite ends its transactions on a cut index too.
  if ((flags & SQLITE_SHM_LOCK) && extra.record && extra.record->cut.load()) return SQLITE_IOERR_SHMLOCK;
  return extra.base->xShmLock(file, offset, n, flags);
}

int unmap_index(sqlite3_file* file, int delete_flag) {
  file_extra& extra = extra_of(file);
  {
    std::lock_guard guard(records_lock());
    leave_record(extra);
  }
  return extra.base->xShmUnmap(file, delete_flag);
}

void forget_log(const sqlite3_file* file) {
  std::lock_guard guard(logs_lock());
  logs().erase(file);
}

int close_file(sqlite3_file* file) {
  file_extra& extra = extra_of(file);
  {
    std::lock_guard guard(records_lock());
    leave_record(extra);
  }
  const sqlite3_io_methods* base = extra.base;
  extra.~file_extra();
  return base->xClose(file);
}

// The wrapped copy of a base method table (the unix VFS gives all its files one).
const sqlite3_io_methods* wrapped_methods(const sqlite3_io_methods* base) {
  vfs_lists& all = lists();
  std::lock_guard guard(all.methods_lock);
  for (const auto& p : all.wrapped)
    if (p.first == base) return p.second;
  // Shared memory came with version 2 of the methods.
  if (base->iVersion < 2 || !base->xShmMap || !base->xShmLock || !base->xShmUnmap) return nullptr;
  auto* wrapped = new sqlite3_io_methods(*base);
  wrapped->xClose = close_file;
  wrapped->xShmMap = map_region;
  wrapped->xShmLock = lock_index;
  wrapped->xShmUnmap = unmap_index;
  all.wrapped.emplace_back(base, wrapped);
  return wrapped;
}

// A log's copy of the base's methods: its close forgets what was found at its name.
int close_log(sqlite3_file* file) {
  forget_log(file);
  const sqlite3_io_methods* base = extra_of(file).log_base;
  extra_of(file).~file_extra();
  return base->xClose(file);
}

const sqlite3_io_methods* log_methods(const sqlite3_io_methods* base) {
  vfs_lists& all = lists();
  std::lock_guard guard(all.methods_lock);
  for (const auto& p : all.log_wrapped)
    if (p.first == base) return p.second;
  auto* wrapped = new sqlite3_io_methods(*base);
  wrapped->xClose = close_log;
  all.log_wrapped.emplace_back(base, wrapped);
  return wrapped;
}

bool is_wrapped(const sqlite3_io_methods* methods) {
  return methods && methods->xShmMap == map_region;
}

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  new (&extra_of(file)) file_extra;
  // Another account's process never makes a log or a journal beside a store: it opens
  // only one that is there.
  constexpr int kBeside = SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL;
  if ((flags & kBeside) && name && !may_make_beside(name)) flags &= ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
  const int rc = g_base->xOpen(vfs, name, file, flags, out_flags);
  if (rc == SQLITE_OK && file->pMethods && (flags & SQLITE_OPEN_WAL) && name) {
    {
      std::lock_guard guard(logs_lock());
      logs()[file] = identity_at(name);
    }
    extra_of(file).log_base = file->pMethods;
    file->pMethods = log_methods(file->pMethods);
  }
  // Only a main database has a shared index; the others keep the base's methods.
  if (rc != SQLITE_OK || !file->pMethods || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
  // The log and the index stay when the last connection closes: no process removes them
  // (another account could not make them again), and none leaves WAL mode.
  int persist = 1;
  if (file->pMethods->xFileControl) file->pMethods->xFileControl(file, SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (const sqlite3_io_methods* wrapped = wrapped_methods(file->pMethods)) {
    extra_of(file).base = file->pMethods;
    extra_of(file).log = name ? sqlite3_filename_wal(name) : nullptr;
    extra_of(file).database = name;
    file->pMethods = wrapped;
  }
  return rc;
}

// A journal beside a store that is neither the machine folder's owner's nor root's is
// absent to every process: SQLite would play a hot one back into the database.
int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  const int rc = g_base->xAccess(vfs, name, flags, out);
  if (rc != SQLITE_OK || !*out || !name) return rc;
  const std::size_t length = std::strlen(name);
  constexpr std::string_view kJournal = "-journal";
  if (length < kJournal.size() || std::string_view(name + length - kJournal.size()) != kJournal) return rc;
  const file_identity found = identity_at(name);
  uid_t owner = 0;
  if (found.known && found.uid != 0 && (!machine_owner_of(name, owner) || found.uid != owner)) *out = 0;
  return rc;
}

sqlite3_file* main_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
  return file && is_wrapped(file->pMethods) ? file : nullptr;
}

bool file_index_cut(sqlite3_file* file) {
  const index_record* record = extra_of(file).record;
  return record && record->cut.load();
}

}  // namespace

void watch_shared_indexes(sqlite3_vfs& vfs, const sqlite3_vfs& base) {
  g_base = &base;
  g_extra_offset = (static_cast<std::size_t>(base.szOsFile) + alignof(std::max_align_t) - 1) /
                   alignof(std::max_align_t) * alignof(std::max_align_t);
  vfs.szOsFile = static_cast<int>(g_extra_offset + sizeof(file_extra));
  vfs.xOpen = open_file;
  vfs.xAccess = access_file;
}

void refuse_commits_on_cut_index(sqlite3* db) {
  sqlite3_file* file = main_file(db);
  if (!file) return;
  // The hook runs before the commit writes the transaction to the log: a non-zero
  // answer rolls it back.
  sqlite3_commit_hook(db, [](void* f) { return file_index_cut(static_cast<sqlite3_file*>(f)) ? 1 : 0; }, file);
}

bool shared_index_cut(sqlite3* db) {
  sqlite3_file* file = db ? main_file(db) : nullptr;
  return file && file_index_cut(file);
}

file_identity log_opened(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log) return {};
  std::lock_guard guard(logs_lock());
  run_look_hook("logs");
  const auto it = logs().find(log);
  return it == logs().end() ? file_identity{} : it->second;
}

file_identity index_mapped(sqlite3* db) {
  sqlite3_file* file = db ? main_file(db) : nullptr;
  if (!file) return {};
  std::lock_guard guard(records_lock());
  run_look_hook("records");
  const index_record* record = extra_of(file).record;
  return record ? record->at_name : file_identity{};
}

void set_index_look_hook_for_testing(void (*hook)(const char* held)) { g_look_hook.store(hook); }

}  // namespace kvn::platform::detail
