// SQLite's shared index (store.db-shm), watched for a cut.
//
// SQLite maps the shared index of a database in WAL mode in 32 KiB regions, shared
// by every process of the machine. Whoever may write the file can truncate it while
// it is mapped; the next access to a region would then end the process with SIGBUS.
// The store's VFS (a copy of SQLite's unix VFS) opens its main databases through
// this file's xOpen: their shared-memory methods are wrapped so that every region
// SQLite maps is watched (platform/exceptions/detail/shared_mappings.h). A cut puts
// private zero pages over the region and marks the index cut. Those zeros are no
// index that other processes share, so from then on:
// - SQLite takes no lock on the shared index of that connection (SQLITE_IOERR_SHMLOCK):
//   no read or write transaction begins, no recovery or checkpoint runs on it;
// - a commit of a transaction that was under way is turned into a rollback (commit
//   hook): what it read may have come from pages the zeroed index no longer named;
// - a connection that maps a region of a cut index is refused (SQLITE_IOERR_SHMMAP).
// The store then closes the connection (without the checkpoint at the close) and
// opens a new one: once no connection of the process holds the cut index, SQLite maps
// the file afresh and rebuilds its index from the write-ahead log.
//
// A region past those that the write-ahead log's frames, as long as the log is, can
// need is refused (SQLITE_IOERR_SHMMAP) before SQLite grows the file to it: a garbled
// frame count in the index would have SQLite map regions up to gigabytes into the
// file, one mapping each.
//
// SQLite keeps one shared-memory record per database file in a process, shared by
// every connection to that file: the watch and its cut mark are that record's, and
// every connection that maps it sees the mark.
//
// The VFS also keeps a store's files the machine folder owner's (the owner of the store
// folder's parent) and root's: a process of another account makes no log or journal
// (SQLite's xOpen without SQLITE_OPEN_CREATE) and no index (its first map refused with
// SQLITE_IOERR_SHMOPEN where none is at the name); a journal that is neither the
// owner's nor root's is absent to every process (xAccess), so SQLite never plays it back;
// and every main database keeps its log and index when its last connection closes
// (SQLITE_FCNTL_PERSIST_WAL). It records the file at the log's name when it opens the
// log and at the index's name when the process first maps it, for the store's check that
// its connection still uses the files at the names.
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_vfs;

namespace kvn::platform::detail {

// Turns `vfs`, a copy of `base`, into one whose main databases have their shared
// index watched: sets its file size and xOpen. `base` must outlive `vfs`.
void watch_shared_indexes(sqlite3_vfs& vfs, const sqlite3_vfs& base);

// For a connection opened through such a VFS: turns its commits into rollbacks once
// the shared index of its main database was cut.
void refuse_commits_on_cut_index(sqlite3* db);

// True once the shared index that `db`'s main database maps was cut short (false
// for a connection of another VFS, or one that maps no shared index).
bool shared_index_cut(sqlite3* db);

// A file as found at its name: its device, inode and owner (known false: not found).
struct file_identity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// The file at the name of `db`'s log when the VFS opened the log (not known where it has
// no log open), and at its index's name when this process first mapped the index.
file_identity log_opened(sqlite3* db);
file_identity index_mapped(sqlite3* db);

// Runs `hook` inside log_opened and index_mapped, with the lock of the list they look at
// held ("logs" or "records" given); null: none.
void set_index_look_hook_for_testing(void (*hook)(const char* held));

}  // namespace kvn::platform::detail
