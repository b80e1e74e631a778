// The machine's registry store: one SQLite database in WAL mode (registry/store.db)
// shared by every process of the machine, with one row per key (its parent's id,
// name, change counts and values: registry_tree::record).
//
// Why SQLite in WAL mode: a change is one transaction, and with synchronous=NORMAL
// a commit writes to the write-ahead log without a flush, while the store stays
// consistent through a crash or a power loss (the log is synced only when it is
// copied into the database). The other candidate, LMDB, either flushes on every
// commit or, without flushes, may leave a damaged database after a power loss.
// SQLite's locks are byte-range locks that the kernel drops when a process dies, so
// a killed reader or writer leaves no stale lock, and its waits are bounded
// (busy timeout). Readers in WAL mode read a snapshot and never wait for a writer.
//
// What a power loss can cost: the changes committed since the write-ahead log was
// last copied into the database (every 1000 pages of log, about 4 MB: the last
// moments' changes); never a half change or a damaged store. A killed process
// costs nothing that it committed.
//
// Each process keeps the whole tree in memory (registry_tree) and keeps it current
// without reading the store again: every change also records, under a new
// generation number, the ids of the keys it wrote, so a process that sees a newer
// generation reads just those keys' rows (or everything again when it fell behind
// the kept part of that log). The generation lives in a small shared file
// (registry/store.sync) beside the writers' lock, so a read of an unchanged store
// costs no system call. Writers serialize on the kernel's open-file-description
// lock on store.sync's byte 0 (freed by the kernel when a writer's process ends;
// nothing of it is in the file's bytes), with plain words in the file to sleep on,
// and wait for it until the call's deadline (then ERROR_TIMEOUT), in turns of 100 ms
// that look again (a wake-up lost with a waiter killed before it took the lock leaves
// the lock free); the generation is raised before the commit, so no reader keeps a
// copy older than a commit it could have seen. store.sync records the boot and its
// own device and inode: one of another boot or inode (a copy of the machine, a
// restore) or of an earlier layout is made again where it is mapped or looked at.
// A call (read or update) waits for other processes' locks at most lock_wait_limit in
// all: the writers' lock, the folder's lock and SQLite's busy waits (setting the journal
// mode, each statement) share one deadline, set when the call starts; past it the call
// answers ERROR_TIMEOUT and names the holder of the lock it was waiting for. A registry
// function's calls share one deadline too (registry_function_deadline), set when the
// function starts. The sweep of store.sync's leftovers only tries the folder's lock.
// Change notification wakes on writes to registry/store.changed, made before and
// after each commit (registry_notify.h).
//
// Volatile keys carry the boot they were made in: the first process of a new boot
// removes them. A store file of the earlier format (registry/store, one file for
// the whole tree) is taken over on first use and then removed.
//
// A new store.db is initialised whole under a temporary name and then linked in
// place, so no process ever opens one half made; an existing store.db is never
// made new. A damaged store (a missing or empty store.db where the store held keys,
// one with keys but no valid format, a damaged schema, header or page, keys that
// don't make one tree, a damaged file of the earlier format) is never written:
// every call that meets the damage, when the open or later, fails with
// ERROR_REGISTRY_CORRUPT and the process names the file once on stderr with what
// can be done (keep a copy of the registry folder first, then restore the file from a
// backup or remove the folder to start empty); calls that don't meet it still work. A
// file this process can't reach (an access error) is never taken for damage: another
// account's process asks first whether the machine still admits it (5 with the refusal
// line where not), else answers 1016 naming the file and the error. A damaged store.sync (its lock call
// failing included) holds nothing that can't be made again: it is made again, its
// counter starting at the store's generation. A store.sync, store.changed or
// store.db-shm that is not a regular file is named alone: removing it (after keeping a
// copy) is enough.
// A store.db-shm cut short under a connection (detail/watched_index.h) fails the call
// with ERROR_REGISTRY_IO_FAILED unless it committed before the cut, and the next call
// opens the store again; nothing committed is lost.
// Temporary files of creators killed before they put them in place (with any file SQLite
// added beside one) are removed once per process, under the lock their creators held,
// which the sweep only tries where its call does not take it anyway.
//
// The folder is opened once, and every file in it is reached through that
// descriptor (SQLite's through /proc/self/fd/<n>/store.db, its log and shared memory
// named from that). Whoever may write the machine folder could have put a link at
// registry/, and a root service on a user's machine would then work where the link
// leads: no process follows one there (as for the machine's other folders of its
// own), and every call fails with ERROR_ACCESS_DENIED. The machine folder itself may
// be reached through links.
//
// The store's files (store.db, store.db-wal, store.db-shm, store.sync, store.changed) are
// the machine folder owner's: its process (or root's, which gives them to the owner) makes
// any that is missing at the machine's start and at its calls, and they are kept (the log
// and index too: no connection removes them or leaves WAL mode). registry/ is sticky on an
// opened machine, so no other account renames over or removes one. A process of another
// account makes, renames and removes nothing there (the store's VFS refuses it the log,
// the index and a journal; it never switches the journal mode nor makes a temporary): a
// store.sync of another boot or inode is brought to this boot in place, and anything else
// it would have to make (a file missing, damaged, retired, another account's, a store in
// rollback mode) is answered ERROR_REGISTRY_IO_FAILED with one line naming the file and
// the owner whose next use makes it again. It looks at the machine folder at each call
// (fstat of a descriptor kept of it): once the machine no longer admits its account, every
// call answers ERROR_ACCESS_DENIED with the machine's line, and the store's files are let
// go. A journal that is neither the owner's nor root's is absent to SQLite (never played
// back) and removed by the owner's next call.
// At each transaction a connection checks that its database, log and index are still the
// files at the names and the owner's or root's: otherwise it is closed without the
// checkpoint at the close (nothing is committed to a displaced file) and the store opened
// again; the machine's store of a process that makes no call is let go of the same way by
// the machine's watch within about a second (let_go_if_displaced), and also when another
// process's take-back found it held open. Store files another account made (an earlier build let every account make them)
// are taken back by the owner's or root's first call that meets them, with their content,
// only where no other process has the store open (take_back_database_locked, in
// detail/store_takeback.cpp: cut anywhere, it loses nothing and the next call finishes
// it). A call that meets another's take-back, or an idle holder of the owner's or root's,
// waits for it within its deadline; past it, or where another account's process holds the
// files, it answers ERROR_REGISTRY_IO_FAILED naming the file and what postpones it.
// Differences from Windows: no hive files, no security descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/win_types.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/fcfs_lock.h"
#include "platform/registry/detail/registry_tree.h"

struct sqlite3;

namespace kvn::platform {

class registry_store {
 public:
  // The store of the current machine (machine::current().folder("registry")); on
  // first use the machine's own keys and values are created where absent.
  static registry_store& machine_store();

  // Where no call holds the store: closes its connection (without the checkpoint at the
  // close), as the folder-mode watch does after a close or a reopening, so that no
  // connection goes on with files no longer at their names or put there by another
  // account; the next call opens the store again (and takes back what needs it).
  // Never waits for a call.
  void let_go_if_idle();
  // The watch's look once a second at an idle store: where no call holds it, closes its
  // connection as let_go_if_idle does when the connection's database, log or index is no
  // longer the file at its name or no longer the owner's or root's, or when a take-back
  // asked the processes that have the store open to let go (a word of store.sync raised
  // since this store mapped the file or last looked). Never waits for a call.
  void let_go_if_displaced();

  // A store in any folder; `boot_id` is the boot that volatile keys belong to
  // (by default the running kernel's). The folder's parent stands for the machine
  // folder: opened by its path, then the folder from it. Throws std::runtime_error
  // when the folder can't be used (absent, not writable). Messages name the folder
  // `shown` when given (the machine's store is reached through the machine folder's
  // held descriptor, and named as the machine folder is).
  explicit registry_store(std::string folder, std::string boot_id = {}, std::string shown = {});
  ~registry_store();
  registry_store(const registry_store&) = delete;
  registry_store& operator=(const registry_store&) = delete;

  using reader = std::function<LONG(const detail::registry_tree&)>;
  using updater = std::function<LONG(detail::registry_tree&)>;

  // Runs `fn` on the latest content. Returns fn's status, or the store's error
  // (ERROR_REGISTRY_CORRUPT, ERROR_CANTREAD, ERROR_TIMEOUT) when the content can't
  // be read.
  LONG read(const reader& fn);
  // Runs `fn` on the latest content as one transaction and saves what it changed
  // when fn returns ERROR_SUCCESS. Nothing of a failed fn stays. A save failure
  // discards the change and returns ERROR_CANTWRITE (also for a key beyond the
  // depth limit), ERROR_DISK_FULL or the store's error; ERROR_TIMEOUT when other
  // processes' locks held the call up for longer than lock_wait_limit.
  LONG update(const updater& fn);

  // How many updates this object has saved.
  std::uint64_t write_count() const { return writes_.load(std::memory_order_relaxed); }
  // How many times this object has read the whole store (its first read included).
  std::uint64_t full_loads() const { return full_loads_.load(std::memory_order_relaxed); }
  // False while another process's change is on its way (or its writer died in
  // the middle of one): the notifier looks again shortly then.
  bool settled();

  // When the last call failed on a damaged store: the damaged file and what a user
  // can do about it, as said on standard error; empty otherwise.
  std::string damage();

  const std::string& folder() const { return folder_; }
  const std::string& boot_id() const { return boot_id_; }
  // The file that writers touch before and after each commit, named through this
  // object's descriptor of the folder; empty when the folder was refused.
  std::string changed_path() const;

  // Test hooks: the longest wait of one call for other processes' locks, and how many
  // generations of the change log are kept (a process further behind reads everything
  // again).
  void set_lock_wait_limit(std::chrono::milliseconds limit) { lock_wait_limit_.store(limit); }
  void set_log_window(std::uint64_t generations) { log_window_ = generations; }
  // Test hook: what reserves the blocks of a new store.sync in place of
  // posix_fallocate (empty: posix_fallocate); returns 0 or an errno.
  using block_reserver = std::function<int(int fd, off_t size)>;
  void set_sync_reserver(block_reserver reserve) { reserve_sync_ = std::move(reserve); }
  // Test hook: makes the check of an opened store misread its database as a garbled
  // shared index can make SQLite read it: `no_tables` counts no table in
  // sqlite_master and then reads no format row and no key; `no_format` reads no
  // format row and no key.
  enum class misread { none, no_tables, no_format };
  void set_misread(misread what) { misread_ = what; }
  // Test hook: run once the connection has opened store.db and before it reads anything
  // from it (at every open of the database).
  void set_after_database_open(std::function<void()> hook) { after_database_open_ = std::move(hook); }
  // Test hook: run at each step of a take-back of another account's store files, once it is
  // done (a step that had nothing to do is done too).
  enum class take_back_step { copy_flushed, copy_kept, index_placed, log_placed, database_placed };
  void set_take_back_step(std::function<void(take_back_step)> hook) { on_take_back_step_ = std::move(hook); }

  struct shared_state;
  // The watch of the mapped store.sync (platform/exceptions/detail/shared_mappings.h):
  // set when another process cut the file short under this one; and the descriptor it
  // was mapped from, through whose open file description the writers' lock is taken.
  struct shared_watch {
    std::atomic<bool> cut{false};
    int slot = -1;
    int fd = -1;
  };
  class statements;
  // Whom the files this process makes in the folder are given to.
  struct file_owner {
    bool other_uid = false;  // the process runs as another uid than the machine folder's owner
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t folder_mode = 0;  // the machine folder's: an opened machine's store files are as open (share_entry)
  };

 private:
  LONG open_locked();
  LONG open_store_locked();
  LONG attach_shared_locked(bool lock_damaged = false);
  bool shared_intact() const;
  LONG check_shared_locked();
  LONG create_store_locked();
  LONG initialise_store(const std::string& path, const detail::registry_tree& tree, std::uint64_t generation);
  LONG initialise_in_place_locked();
  LONG check_store_locked();
  // Makes store.db, its log and its index again as this process's (the owner's or root's)
  // with their content when another account made one of them, waiting within the call's
  // deadline for another process's take-back and for idle holders of the files; otherwise
  // the call's answer (the line said of what postpones it). In store_takeback.cpp.
  LONG take_back_database_locked();
  // One attempt of it; `again` when it found a lock held that may soon be let go.
  LONG take_back_attempt_locked(bool& again);
  // The line of a take-back postponed `why`, naming the file that is another account's as it
  // is now: ERROR_REGISTRY_IO_FAILED, or ERROR_SUCCESS when none is another account's now.
  LONG take_back_postponed_locked(const std::string& why);
  // True (and the connection to be opened again) when the connection's database is no
  // longer the file at store.db's name.
  bool database_moved_locked();
  // At each transaction after its first read: whether the connection's database, log and
  // index are still the files at their names and the owner's or root's. ERROR_SUCCESS, or
  // (the connection closed without the checkpoint at the close) the call's answer: to be
  // opened again (moved_ set), or 1016.
  LONG check_files_locked();
  // A store file this process may not make (another account's process): the 1016 line
  // naming it and who makes it again; the connection is closed without its checkpoint.
  LONG unmade_locked(const std::string& name, const std::string& problem);
  // Another account's process: whether the machine still admits it (ERROR_ACCESS_DENIED
  // with the machine's line otherwise, everything of the store let go).
  LONG check_admitted_locked(const struct stat& machine_folder);
  // Another account's process whose call can't reach or use a store file: whether the
  // machine now refuses it, the host's setting and the folder read again (a narrowing the
  // owner's fit made under it, or a host that no longer protects hard links, shows first
  // as a file it can't reach). ERROR_ACCESS_DENIED with the refusal line then (the store
  // let go at the call's end), else ERROR_SUCCESS. Never for the owner's or root's.
  LONG refused_now_locked();
  // A store file this process can't look at (`error`, from fstatat): the refusal where the
  // machine now refuses this account, else 1016 with a line naming the file and the error.
  LONG unreachable_locked(const std::string& name, int error);
  // Lets go of everything of the store (a refused account's process).
  void let_go_locked();
  // The owner's or root's process at each open: the store files another account made are
  // made again as this process's (store.changed, store.sync; store.db and its log and
  // index with take_back_database_locked). ERROR_SUCCESS when none is left.
  LONG take_back_foreign_locked();
  // Whether `name` in the folder is there and neither the machine folder's owner's nor root's.
  bool foreign_file(const char* name) const;
  // Whether the take-back's own folder holds what a cut take-back left (a kept copy, which
  // is the store until it is placed): the take-back, not the file at store.db's name, says
  // what the store is then.
  bool take_back_left_files() const;
  void restore_busy_handler_locked();
  bool new_store_locked() const;
  LONG first_content_locked(std::unique_ptr<detail::registry_tree>& tree, bool& took_over);
  void remove_earlier_files();
  void sweep_writer_leftovers();
  void sweep_sync_leftovers();
  // Under the writers' lock: removes what killed makers of store.db's files left.
  void remove_writer_leftovers_locked();
  // What the damage line advises: to restore the file or start with an empty
  // registry (a file that holds keys), or to remove the file (one made again).
  enum class advice { restore_or_start_empty, remove_file };
  // Records the damage, says it on stderr (once per process and file) and returns
  // ERROR_REGISTRY_CORRUPT.
  LONG refuse(const std::string& file, const std::string& problem, advice what_to_do = advice::restore_or_start_empty);
  LONG refuse_counter_at_bound(std::uint64_t db_generation);
  LONG sql_failure(int rc, DWORD otherwise);
  // Says that the database is locked beyond the wait limit, naming the lock's holder.
  void say_database_holder();
  // For a call that ends with `result`, an error of the store's files (1012, 1013,
  // 1016): names in damage() (and once on the standard error) a file of the store that
  // this process can't both read and write, and whose it is. Returns `result`.
  LONG name_unusable_file_locked(LONG result);
  LONG update_locked(const updater& fn);
  // The deadline of a call starting now: lock_wait_limit_ from now (from the start of the
  // registry function the call is part of).
  timespec call_deadline_from_now() const;
  // Takes the store for a call of this thread, after the calls of this process's threads
  // that came first (`calls_`), until `deadline`; false (said on the standard error,
  // naming the thread that holds it) when it passed first.
  bool enter_call(const timespec& deadline);
  // Notes this thread as the holder of calls_, once it took it.
  void entered_call();
  void leave_call();
  class call_guard;
  // Sets the deadline of a call starting now: lock_wait_limit_ from now.
  void start_call_locked();
  LONG refresh_for_read_locked();
  // Whether the shared index (store.db-shm) the connection maps was cut short.
  bool index_cut() const;
  void close_database_locked();
  LONG settle_cut_index_locked(LONG result, bool committed);
  LONG refresh_locked(bool writing);
  LONG full_load_locked();
  LONG save_locked(detail::registry_tree& tree, std::uint64_t db_generation);
  LONG revert_locked(detail::registry_tree& tree);
  // `say_holder`: a wait past the deadline is said on the standard error, naming the holder.
  LONG lock_writer(bool say_holder = true);
  void unlock_writer();
  // store.sync's change counter, as the take-back reads and raises it.
  std::uint64_t shared_generation() const;
  void set_shared_generation(std::uint64_t generation);
  // Raises store.sync's word that asks the processes holding the store's files open, idle,
  // to let them go (a take-back found them held).
  void ask_holders_to_let_go();
  void wake_watchers(std::uint64_t generation);
  void forget_locked();
  void open_folder(std::string path);
  // Another account's process brings a store.sync of another boot or inode to this boot in
  // place (under the folder lock), keeping it the owner's file.
  LONG bring_sync_to_this_boot_locked();
  // A file of the folder as SQLite is given it: through the folder's descriptor.
  std::string through_folder(const std::string& name) const;

  std::string folder_;  // as messages name it
  std::string boot_id_;
  int folder_fd_ = -1;  // -1 when the folder was refused (a link)
  int machine_fd_ = -1;  // the machine folder (O_PATH), looked at with fstat at each call
  file_owner owner_;
  // This process's account is root or the machine folder's owner: it makes, renames and
  // removes the store's files; another account's only writes those there.
  bool makes_files_ = true;
  // Another account's process: the machine folder's mode and change time at its last
  // judgement, and whether it admitted this account.
  mode_t judged_mode_ = 0;
  timespec judged_change_{};
  bool admitted_ = true;
  bool judged_ = false;
  // This process's threads use the store one at a time, those that wait in the order they
  // came (each wait within its call's deadline; a caller comes ahead of them only until
  // the first has waited a few milliseconds): the writers' lock is taken through the
  // store's one description of store.sync, which would let a second thread of it in.
  detail::fcfs_lock calls_;
  std::atomic<int> calls_holder_{0};  // the thread id of the call that holds calls_
  // The line of the writers' lock (in store.sync's second page), for the store.sync
  // mapped (its descriptor and identity): kept from a lock to its unlock.
  std::unique_ptr<detail::fair_line> writer_line_;
  int writer_line_fd_ = -1;
  std::uint64_t writer_line_device_ = 0;
  std::uint64_t writer_line_inode_ = 0;
  // Whether writer_line_ is of a store.sync other than the one mapped now (or missing).
  bool writer_line_stale() const;
  sqlite3* db_ = nullptr;
  std::unique_ptr<statements> statements_;
  shared_state* shared_ = nullptr;
  shared_watch shared_watch_;
  std::uint64_t shared_device_ = 0;  // the mapped store.sync's device and inode
  std::uint64_t shared_inode_ = 0;
  bool swept_writer_leftovers_ = false;
  bool swept_sync_leftovers_ = false;
  int changed_fd_ = -1;
  bool opened_ = false;
  std::unique_ptr<detail::registry_tree> tree_;
  std::uint64_t generation_ = 0;  // the store's generation that tree_ shows
  std::uint64_t log_floor_ = 0;   // generations up to this one are gone from the log
  std::string stored_boot_id_;    // the boot the store's volatile keys belong to
  std::string damage_;            // what is damaged and what to do; empty when nothing is
  std::atomic<std::chrono::milliseconds> lock_wait_limit_{std::chrono::milliseconds(30000)};
  timespec call_deadline_{};  // of the current call (CLOCK_MONOTONIC); SQLite's busy handler reads it
  std::uint64_t log_window_ = 4096;
  block_reserver reserve_sync_;
  misread misread_ = misread::none;
  std::function<void()> after_database_open_;
  std::function<void(take_back_step)> on_take_back_step_;
  // The connection's database was found replaced at its name: the call opens it again.
  bool moved_ = false;
  // The files at the names were found another account's: the call opens the store again
  // (the owner's or root's process takes them back there).
  bool foreign_ = false;
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> full_loads_{0};
  // The take-backs' asks to let go (a word of the mapped store.sync) when it was mapped or
  // last looked at.
  std::uint32_t take_back_asks_seen_ = 0;
};

// One deadline for everything a registry function does: while one is open on a thread,
// every store call of the thread (the function's own, the read and update that make its
// hive first, the machine facts' read and update at the store's first use) waits for
// other processes' locks until the same deadline, the store's wait limit from the opening
// of the outermost one; one opened inside another takes the outer one's. So a function
// waits at most that limit in all, whichever locks it meets, and each function a program
// calls has a limit of its own. A call made where none is open has its own limit.
class registry_function_deadline {
 public:
  registry_function_deadline();
  ~registry_function_deadline();
  registry_function_deadline(const registry_function_deadline&) = delete;
  registry_function_deadline& operator=(const registry_function_deadline&) = delete;

 private:
  bool outermost_;
};

// The boot id of the running kernel.
std::string current_boot_id();

class machine;
// The owner's or root's process, at its machine's start: makes the registry's store files
// (store.db, its log and index, store.sync, store.changed) where one is missing, through a
// store object of its own on the machine's registry/, taking no lock another process
// holds (a held lock leaves the making to the first registry call) and saying nothing (a
// damaged store is answered by the calls). Five fstatat calls when all are there.
void make_missing_registry_files(const machine& used);

}  // namespace kvn::platform
