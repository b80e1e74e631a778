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
#pragma once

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

}  // namespace kvn::platform::detail
