#include "platform/registry/detail/watched_index.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/exceptions/detail/shared_mappings.h"

namespace kvn::platform::detail {
namespace {

// SQLite's shared-memory record of one database file in this process: the regions
// it mapped, each watched, and the cut mark they share.
struct index_record {
  std::atomic<bool> cut{false};
  std::vector<std::pair<const void*, int>> regions;  // address, watch slot
  int connections = 0;  // connections that mapped one of its regions and did not unmap them yet
};

// What this VFS keeps beside the base VFS's file object.
struct file_extra {
  const sqlite3_io_methods* base = nullptr;  // the base's methods; null when not wrapped
  index_record* record = nullptr;            // the shared index this connection maps
  const char* log = nullptr;                 // the database's write-ahead log (SQLite's string, kept until xClose)
};

const sqlite3_vfs* g_base = nullptr;
std::size_t g_extra_offset = 0;

std::mutex& records_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Never destroyed: connections may close while the process runs its exit handlers.
std::vector<index_record*>& records() {
  static auto* all = new std::vector<index_record*>;
  return *all;
}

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
  struct pair {
    const sqlite3_io_methods* base;
    sqlite3_io_methods wrapped;
  };
  static std::mutex lock;
  static auto* known = new std::vector<pair*>;
  std::lock_guard guard(lock);
  for (const pair* p : *known)
    if (p->base == base) return &p->wrapped;
  // Shared memory came with version 2 of the methods.
  if (base->iVersion < 2 || !base->xShmMap || !base->xShmLock || !base->xShmUnmap) return nullptr;
  auto* p = new pair{base, *base};
  p->wrapped.xClose = close_file;
  p->wrapped.xShmMap = map_region;
  p->wrapped.xShmLock = lock_index;
  p->wrapped.xShmUnmap = unmap_index;
  known->push_back(p);
  return &p->wrapped;
}

bool is_wrapped(const sqlite3_io_methods* methods) {
  return methods && methods->xShmMap == map_region;
}

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  new (&extra_of(file)) file_extra;
  const int rc = g_base->xOpen(vfs, name, file, flags, out_flags);
  // Only a main database has a shared index; the others keep the base's methods.
  if (rc != SQLITE_OK || !file->pMethods || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
  if (const sqlite3_io_methods* wrapped = wrapped_methods(file->pMethods)) {
    extra_of(file).base = file->pMethods;
    extra_of(file).log = name ? sqlite3_filename_wal(name) : nullptr;
    file->pMethods = wrapped;
  }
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

}  // namespace kvn::platform::detail
