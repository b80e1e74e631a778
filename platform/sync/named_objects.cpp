#include "platform/sync/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/folder_entries.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/server_name_lock.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform {

namespace {

// "KNO6": the payload's state is changed only by atomic operations on its words,
// with no lock, and a named event's, mutex's or semaphore's sleepers hold entries of a
// sleeper table after the state, each naming its thread by id and start time, with a
// bit per entry beside the state's words (platform/sync/detail/sync_state.h); an
// auto-reset event's SetEvent that finds sleepers gives them a grant, and a
// manual-reset event's flag word counts its SetEvents above the flag. A process of an
// earlier build ("KNO5": a manual-reset event's flag word 1 or 0 and its count in
// `change`, so its ResetEvent would wipe the count this build's waits note, and its
// waits would take a reset event's count for the flag; "KNO4": no grants, so its
// SetEvents would be taken back by a ResetEvent from this build's sleepers, and its
// sleepers would never take this build's grants; "KNO3": a count of sleepers in the
// word that now is unused, and no table, so its sleepers would not be seen; "KNO2": the
// kernel's lock on the record's byte 1 with plain reads and writes under it; "KNO1": a
// C-library mutex in the payload) would change the words in ways this build's calls do
// not expect: a record of another layout that a process still holds answers
// ERROR_INVALID_HANDLE, and one nobody holds is started anew.
constexpr std::uint32_t record_magic = 0x4B4E4F36;
constexpr std::size_t record_size = 4096;
constexpr std::size_t payload_offset = 2048;
constexpr std::size_t max_name_bytes = 1024;

struct record_header {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t name_length;
  std::uint32_t owner_uid;  // the account that created the object
  char name[max_name_bytes];  // UTF-8
};
static_assert(sizeof(record_header) <= payload_offset);
static_assert(payload_offset + named_record::payload_size <= record_size);

constexpr const char* namespace_lock_name = ".namespace.lock";
// The reserved names a create makes its record and data under before it puts them at
// their names, and those a take-out leaves aside.
constexpr std::string_view new_prefix = ".new-";
constexpr std::string_view left_prefix = ".left-by-";

// Holds the namespace lock for creating, opening and removing records: flock on a
// description of the machine's objects/.namespace.lock of its own (a gate file,
// detail/gate_file.h), waited for a bounded time in the order of the file's line
// (detail/fair_lock.h; the flock alone keeps holders apart). A close's wait that runs out
// does not cut later waits short (gate_patience).
class namespace_lock {
 public:
  enum class purpose { open, close };
  explicit namespace_lock(purpose why = purpose::open) {
    const auto deadline = detail::gate_deadline();
    detail::opened_gate gate;
    try {
      gate = detail::open_gate_file(namespace_lock_name, 0600);
    } catch (const machine_unusable& unusable) {
      // An account the machine folder's owner did not open the machine to.
      error_ = answer_unusable(unusable);
      return;
    }
    if (gate.fd < 0) {
      error_ = gate.machine_error != 0 ? gate.machine_error
               : gate.refused          ? detail::gate_refused_error
                                       : win32_error_from_errno(errno, true);
      return;
    }
    const std::string line = take(gate.fd, machine::current().root(), deadline, why == purpose::open);
    if (!line.empty())
      say_line("objects", "the lock file " + machine::current().folder("objects") + "/" + namespace_lock_name +
                              " is held beyond the wait limit (" + line +
                              "); no named object is opened, made or removed");
  }
  // A fit's hold of the namespace lock of the machine `used`, whose objects/ is open at
  // `objects`: the lock file as it is there (never made: a machine without one has no
  // object to judge; one that is not the machine's is not used), waited for 200 ms at most
  // in the file's line, a deadline that stays where it is while the lock changes hands (a
  // program's start is not held up for what its calls would see to themselves), and
  // nothing said or looked at where it is not had (the next fit looks again). No patience
  // rule applies: a fit's wait sets none off and heeds none. Never calls
  // machine::current(): a machine's start fits it before it is the current one.
  namespace_lock(const machine& used, int objects) {
    const int fd = ::openat(objects, namespace_lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !used.owned_by_machine(st)) {
      ::close(fd);
      return;
    }
    line_.emplace(fd, detail::namespace_line_places);
    detail::wait_limit fixed(detail::gate_clock::now() + fit_wait, false);
    if (line_->take([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, fixed, 0, false,
                    [&] { ::flock(fd, LOCK_UN); })) {
      fd_ = fd;
      return;
    }
    line_.reset();
    ::close(fd);
  }
  ~namespace_lock() {
    if (fd_ < 0) return;
    // Let go of before the close: a child forked meanwhile has a copy of the description,
    // which would hold the lock as long as the child keeps it.
    ::flock(fd_, LOCK_UN);
    line_->handed_back();
    line_.reset();
    ::close(fd_);
  }
  namespace_lock(const namespace_lock&) = delete;
  namespace_lock& operator=(const namespace_lock&) = delete;
  // The waits of this process on the namespace lock of the machine at `root`.
  static detail::gate_patience& patience_of(const std::string& root) {
    static auto* kept = new std::map<std::string, detail::gate_patience>;
    std::lock_guard guard(waits_lock());
    return (*kept)[root];
  }
  // Held briefly, and around every fork (fork_guard.h).
  static std::mutex& waits_lock() {
    static std::mutex* lock = [] {
      auto* made = new std::mutex;
      detail::guard_across_fork(
          detail::fork_rank::namespace_waits, [] { waits_lock().lock(); }, [] { waits_lock().unlock(); },
          [] { new (&waits_lock()) std::mutex(); });
      return made;
    }();
    return *lock;
  }
  bool held() const { return fd_ >= 0; }
  // Why the lock is not held: gate_busy_error (held elsewhere beyond the wait),
  // gate_refused_error (a link or not a regular file) or the open's error.
  DWORD error() const { return error_; }

 private:
  // Waits for the lock on the gate `fd` of the machine at `root` until `deadline` in the
  // order of the file's line (the flock alone keeps holders apart), for a call; `notes` as
  // wait_for_gate's. Holds it, or closes `fd` with error_ set. "held by <holder>" where the
  // wait ran out and its line is to be said.
  std::string take(int fd, const std::string& root, detail::gate_clock::time_point deadline, bool notes) {
    // The places of the line are bytes of the file locked through this description: no
    // other lock is taken on them.
    line_.emplace(fd, detail::namespace_line_places);
    detail::gate_patience& patience = patience_of(root);
    std::string line;
    detail::gate_view view;
    view.line = &*line_;
    // The process whose take the line counted last, looked at first; where its open files
    // list no flock, the line tells whether the lock changed hands since the look began.
    view.holder = [&] {
      const auto takes = line_->takes();
      const pid_t taker = line_->last_taker();
      return find_lock_holder(fd, lock_request::flock, F_WRLCK, 0, 0, taker,
                              [&] { return line_->takes() != takes || line_->last_taker() != taker; });
    };
    detail::wait_limit limit(deadline);
    const detail::gate_wait waited = detail::wait_for_gate(
        patience, limit, notes, view,
        [&](detail::wait_limit& until) {
          return line_->take([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, until, 0, false,
                             [&] { ::flock(fd, LOCK_UN); });
        },
        line);
    if (waited == detail::gate_wait::failed) error_ = win32_error_from_errno(errno);
    if (waited == detail::gate_wait::busy) error_ = detail::gate_busy_error;
    if (waited != detail::gate_wait::had) {
      line_.reset();
      ::close(fd);
      return line;
    }
    fd_ = fd;
    detail::run_gate_taken_hook(namespace_lock_name);
    return {};
  }

  // How long a fit waits for the lock, whatever the lock does meanwhile.
  static constexpr std::chrono::milliseconds fit_wait{200};

  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
  std::optional<detail::fair_line> line_;
};

// The holder lock: byte 0 of the record file, read-locked by every holder. No other
// byte of the record is locked.
bool set_holder_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::string record_file_name(const std::string& utf8_name) {
  static const char hex[] = "0123456789abcdef";
  std::string encoded = "n-";
  for (unsigned char c : utf8_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  if (encoded.size() <= 200) return encoded;
  // Too long for a file name: a hash of the name; the header keeps the full name.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : utf8_name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  std::string hashed = "h-";
  for (int shift = 60; shift >= 0; shift -= 4) hashed += hex[(h >> shift) & 15];
  return hashed;
}

// What a look at an entry of objects/ that this account can't open found.
enum class unopened {
  gone,     // removed, or nothing at the name now: the name is free
  held,     // a live process holds it
  left,     // no live process holds it, but this account can't remove it
  unknown,  // nothing tells (objects/ or /proc/locks can't be read, not a regular file)
};

// The entry `file` of objects/ that this account can't open (another account's record or
// data file, 0600), judged with the namespace lock held from the kernel's list of locks,
// the one thing that tells an account of a file it can't open: every holder keeps a read
// lock on its byte 0 through a description of its own, which /proc/locks lists by the
// file's inode for any account that looks (a child that inherited the description keeps
// it listed after its taker ended), and no holder is without one outside the namespace
// lock. (Root opens any file: it never comes here.) One with none listed was left by
// processes that have ended: removed while the name still leads to it (remove_judged_entry),
// where the folder lets this account (the machine's owner and root remove any entry of
// objects/, another account only its own in the sticky folder; `error` then has why not).
// `st`: the entry's status.
unopened judge_unopened(const std::string& file, struct stat& st, int& error) {
  const detail::fd_holder objects(machine::current().open_folder("objects"));
  if (objects.get() < 0) return unopened::unknown;
  if (::fstatat(objects.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? unopened::gone : unopened::unknown;
  if (!S_ISREG(st.st_mode)) return unopened::unknown;
  const auto listed = locks_listed({{st.st_dev, st.st_ino}});
  if (!listed) return unopened::unknown;
  if ((*listed)[0]) return unopened::held;
  error = detail::remove_judged_entry(objects.get(), file, st);
  // ESTALE: another entry was put at the name since; the caller looks at it again.
  return error == 0 || error == ENOENT || error == ESTALE ? unopened::gone : unopened::left;
}

// The lines of a name whose record or data file `path` (status `st`) this account can't
// open (or, for root, another account's that it found held), said once per process and
// file: the holder is looked up only for the line that is said, never at every call.
void say_unopened(unopened found, std::wstring_view name, const std::string& path, const struct stat& st,
                  int error) {
  const std::string key = path + " " + std::to_string(st.st_ino);
  const std::string object = "the named object " + to_utf8(name);
  if (found == unopened::held) {
    say_line_once("objects", "held " + key, [&] {
      // The holder where this process can tell: one whose open files this process may
      // read (its own account's; every process for root) lists a lock on the file, or
      // (another account than root) the process the kernel's list of locks names for a
      // flock or a POSIX lock; an open-file-description lock shows no process there.
      const lock_holder holder = find_lock_holder_of(st, lock_request::any, F_WRLCK);
      return object + " is another account's and in use: " + path + " is a file of " + account_of(st.st_uid) +
             ", held by " +
             (holder.found == lock_holder::state::live
                  ? describe(holder)
                  : std::string("a process this process can't see (an open-file-description lock, "
                                "which the kernel's list of locks shows without its process)")) +
             "; not opened";
    });
  } else if (found == unopened::left) {
    say_line_once("objects", "left " + key,
                  object + " was left by processes that have ended, but " + path + ", a file of " +
                      account_of(st.st_uid) + ", can't be removed by this account (" + std::strerror(error) +
                      "): the next program of the machine's owner or of root removes it; not made");
  }
}

// Whether the file `st`, another account's that this process opened at `fd` (root opens any), is
// held by a lock of any kind: a flock, which the holder lock's write lock doesn't meet,
// holds it as a lock the layer's holders keep does. Judged with the namespace lock held.
// Root asks the file itself: fcntl(F_OFD_GETLK) over the whole file shows any
// open-file-description or POSIX lock, and an exclusive flock tried through the call's own
// description (on which the layer takes no flock) any flock, let go of with LOCK_UN before its close (a child forked meanwhile
// keeps no lock through its copy; no other try of the layer meets it under the namespace
// lock). Another account's process reads the kernel's list of locks (held where it can't
// be read). This account's own files are judged by the holder lock alone, which every
// holder of the layer's keeps.
bool held_by_a_listed_lock(int fd, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return false;
  if (::geteuid() == 0) {
    struct flock shown {};
    shown.l_type = F_WRLCK;
    shown.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &shown) != 0 || shown.l_type != F_UNLCK) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(fd, LOCK_UN);
    return false;
  }
  const auto listed = locks_listed({{st.st_dev, st.st_ino}});
  return !listed || (*listed)[0];
}

// What a call found at a record's or data file's name that it could not open.
enum class entry_met {
  file,  // a regular file, or nothing tells: judged as a file
  free,  // nothing at the name now (taken out by this call, or gone meanwhile)
  kept,  // an entry that holds no object stays there, said: the call answers 5
};

// What a take-out moved aside that was not what it judged (put at the name after the
// judgement, over that account's own entry) and could not put back, the name having been
// filled again: said, with the reserved name `stranded` it stays under in objects/ (the
// machine at `root`), where a later fit removes it once no live process holds it.
void say_stranded(int objects, const std::string& root, const std::string& name, const std::string& stranded) {
  if (stranded.empty()) return;
  struct stat st {};
  if (::fstatat(objects, stranded.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  say_line("objects", root + "/objects/" + name + " was filled again while it was taken out: " +
                          detail::entry_kind(st.st_mode) + " of " + account_of(st.st_uid) + " put there meanwhile is " +
                          root + "/objects/" + stranded + " now, removed once it can be");
}

// An entry of objects/ held from its judgement on through a descriptor that opens nothing
// (O_PATH): its inode number is given to no other file while it is held, so a look that
// finds that number at a name finds the entry judged.
struct held_entry {
  std::string name;
  detail::fd_holder fd;
  struct stat st {};
  // Holds what is at `name` of `objects` now; false where nothing is.
  bool hold(int objects, const std::string& at) {
    name = at;
    fd.reset(::openat(objects, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
  }
};

// Whether a lock of any kind holds the regular file `e` of the machine `used`, asked of
// its own inode: an open-file-description or POSIX lock shows to fcntl, and with
// `try_flock` (made only under the namespace lock) a flock is tried and let go of before
// the close, so that no child forked meanwhile keeps it (no call of the layer takes one on
// an object's file). None where it can't be asked so: a file of another account than the
// caller's (root asks the owner's), or one that can't be opened.
std::optional<bool> held_by_its_locks(const machine& used, const held_entry& e, bool try_flock) {
  const uid_t self = ::geteuid();
  if (e.st.st_uid != self && (self != 0 || e.st.st_uid != used.owner_uid())) return std::nullopt;
  // Through the held descriptor: the inode judged, whatever is at the name now.
  const detail::fd_holder file(
      ::open(("/proc/self/fd/" + std::to_string(e.fd.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct flock shown {};
  shown.l_type = F_WRLCK;
  shown.l_whence = SEEK_SET;
  if (::fcntl(file.get(), F_OFD_GETLK, &shown) != 0) return std::nullopt;
  if (shown.l_type != F_UNLCK) return true;
  if (!try_flock) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? std::optional<bool>(true) : std::nullopt;
  ::flock(file.get(), LOCK_UN);
  return false;
}

// Which of the regular files `judged` no live process holds: each asked of its own locks
// where it can be (held_by_its_locks), the kernel's list of every lock (locks_listed), whose
// every read makes every lock call on the host wait, read for the rest only, once.
std::vector<bool> unheld_of(const machine& used, const std::vector<const held_entry*>& judged, bool try_flock) {
  std::vector<bool> free(judged.size(), false);
  std::vector<std::size_t> asked;
  std::vector<file_id> ids;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (const auto held = held_by_its_locks(used, *judged[i], try_flock)) {
      free[i] = !*held;
      continue;
    }
    asked.push_back(i);
    ids.push_back({judged[i]->st.st_dev, judged[i]->st.st_ino});
  }
  if (!ids.empty()) {
    const auto listed = locks_listed(ids);
    for (std::size_t k = 0; k < asked.size(); ++k) free[asked[k]] = listed && !(*listed)[k];
  }
  return free;
}

// The entry `file` of objects/, whose open failed other than for want of an entry, where
// it is not a regular file: a link (never followed), a FIFO (never opened blocking), a
// socket or a folder, which whoever may write objects/ can put at any name there; it holds
// no object. With `take`, it is taken out of the name where this account may (its own
// entry; any for the owner of the sticky objects/ and root): removed, or a folder with
// entries renamed within objects/ (take_entry_aside), said in one line naming it and its
// account. Otherwise, and where it can't be, it stays, said once; `not_done` ends that line
// ("not made", "not opened"). `object`: the object's name for the lines.
entry_met meet_entry(const std::string& file, std::wstring_view object, bool take, const char* not_done) {
  const detail::fd_holder objects(machine::current().open_folder("objects"));
  if (objects.get() < 0) return entry_met::file;
  // Held from this look on: its inode number is given to no other file meanwhile.
  const detail::fd_holder held(::openat(objects.get(), file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (held.get() < 0) return errno == ENOENT ? entry_met::free : entry_met::file;
  if (::fstat(held.get(), &st) != 0 || S_ISREG(st.st_mode)) return entry_met::file;
  const std::string path = machine::current().root() + "/objects/" + file;
  const std::string said = "the named object " + to_utf8(object) + ": " + path + " is " + detail::entry_kind(st.st_mode) +
                           " of " + account_of(st.st_uid) + ", which holds no object";
  int error = 0;
  if (take) {
    std::string left, stranded;
    error = detail::take_entry_aside(objects.get(), file, st, left, &stranded);
    say_stranded(objects.get(), machine::current().root(), file, stranded);
    if (error == 0) {
      say_line("objects", said + (left.empty() ? ": removed"
                                               : ": renamed " + left + ", out of the name's way, and removed once it "
                                                                       "can be"));
      return entry_met::free;
    }
    if (error == ENOENT || error == ESTALE) return entry_met::free;  // the caller looks again
  }
  say_line_once("objects", "entry " + path + " " + std::to_string(st.st_ino),
                said + (take ? ", and this account can't take it out (" + std::string(std::strerror(error)) +
                                   "): the next program of the machine's owner or of root takes it out; "
                             : std::string("; ")) +
                    not_done);
  return entry_met::kept;
}

}  // namespace

void unmap_record(void*& base, int& slot);
void remove_if_same(const std::string& name, std::uint64_t device, std::uint64_t inode);

struct named_record_access {
  static std::shared_ptr<named_record> make() { return std::shared_ptr<named_record>(new named_record()); }
  static named_record& get(const std::shared_ptr<named_record>& r) { return *r; }
  static void release_locked(named_record& r) {
    unmap_record(r.base_, r.slot_);
    if (r.fd_ < 0) return;
    struct stat held {};
    const bool known = ::fstat(r.fd_, &held) == 0;
    ::close(r.fd_);  // drops this hold
    r.fd_ = -1;
    const std::string file = r.path_.substr(r.path_.rfind('/') + 1);
    int probe = detail::open_in_objects(file, O_RDWR, 0);
    if (probe < 0) return;
    // Only the file this hold was on: whatever else is at the name now (another name was
    // linked there since) is not locked; the next open of the name deals with it.
    struct stat st {};
    if (known && ::fstat(probe, &st) == 0 && st.st_ino == held.st_ino && st.st_dev == held.st_dev &&
        set_holder_lock(probe, F_WRLCK)) {
      if (!r.data_file_.empty()) remove_if_same(r.data_file_, r.data_device_, r.data_inode_);
      detail::unlink_in_objects(file);
      set_holder_lock(probe, F_UNLCK);  // a child forked meanwhile keeps no lock through its copy
    }
    ::close(probe);
  }
};

void release_record_locked(named_record& r);

object_name parse_object_name(std::wstring_view name) {
  auto has_prefix = [&](std::wstring_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::towlower(name[i]) != std::towlower(prefix[i])) return false;
    return true;
  };
  if (has_prefix(L"Global\\"))
    name.remove_prefix(7);
  else if (has_prefix(L"Local\\"))
    name.remove_prefix(6);
  if (name.size() > MAX_PATH) return {{}, ERROR_FILENAME_EXCED_RANGE};
  if (name.empty()) return {{}, ERROR_INVALID_NAME};
  if (name.find(L'\\') != std::wstring_view::npos) return {{}, ERROR_PATH_NOT_FOUND};
  return {std::wstring(name), 0};
}

// The name of a record's file in objects/: what follows the last '/' of its host path.
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Ends the watch of a mapped record and unmaps it.
void unmap_record(void*& base, int& slot) {
  if (!base) return;
  detail::unwatch_shared_mapping(slot);
  slot = -1;
  ::munmap(base, record_size);
  base = nullptr;
}

// Removes the file `name` of objects/ when it is still the file `device`/`inode`
// (whatever else is at the name now, another name linked there since, stays).
void remove_if_same(const std::string& name, std::uint64_t device, std::uint64_t inode) {
  const int probe = detail::open_in_objects(name, O_RDONLY, 0);
  if (probe < 0) return;
  struct stat st {};
  if (::fstat(probe, &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == inode &&
      static_cast<std::uint64_t>(st.st_dev) == device)
    detail::unlink_in_objects(name);
  ::close(probe);
}

// Unmaps and closes a record while the namespace lock is held, removing the file, and
// the object's data file with it, when no other holder is left: the last holder is the
// one whose probe of the record succeeds (a data file's holds are the record's holders'
// too, taken and let go with theirs), so an open under the same lock finds the whole
// object or none.
void release_record_locked(named_record& r) {
  named_record_access::release_locked(r);
}

named_record::~named_record() {
  if (fd_ < 0 && !base_) return;
  namespace_lock guard(namespace_lock::purpose::close);
  // The hold is let go through the description itself, so that no copy of it keeps the
  // record (a child that CreateProcessW is starting holds copies of every descriptor
  // until its exec); a child forked bare while the record was open keeps it through its
  // copy, as the handle it has, until it closes that or ends.
  if (fd_ >= 0 && forks_at_open_ == detail::forks_seen()) set_holder_lock(fd_, F_UNLCK);
  if (guard.held()) {
    release_record_locked(*this);
    return;
  }
  // Without the lock the files are not removed (another process may be opening them):
  // only this hold is dropped, and the next open that finds no holder starts the record
  // and its data anew.
  unmap_record(base_, slot_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The data lock: byte 0 of a data file, read-locked by every holder of the object, as
// its record's byte 0 is.
bool set_data_lock(int fd, short type) { return set_holder_lock(fd, type); }

// The data file `name` of a record a live process holds, opened with the namespace lock
// held; the descriptor with this open's hold (a read lock on byte 0), or -1 with `error`.
// The file is opened as the record is, through objects/'s descriptor: a link put at its
// name (or at objects/) is not followed. A held record's data is used as found, and only
// the account's own file is: nothing is removed or made (the record's holders hold it,
// and its last holder removes it with the record under this same lock). A new record's
// data is made with it (open_named_record). `object`, the object's name, is for lines.
int open_record_data(const std::string& name, std::wstring_view object, struct stat& st, DWORD& error) {
  const auto failed_open = [&] {
    error = errno == EEXIST || errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENOTDIR
                ? ERROR_ACCESS_DENIED
                : win32_error_from_errno(errno);
    return -1;
  };
  const auto refused = [&](int fd, DWORD code) {
    ::close(fd);
    error = code;
    return -1;
  };
  const auto not_data = [&](const struct stat& found) {
    return (found.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
           fixed_shared_file_elsewhere(machine::current().held_descriptor(), found, "objects", name.c_str());
  };
  int fd = detail::open_in_objects(name, O_RDWR, 0);
  // A held record keeps its data at the name: none there is not an object this layer
  // leaves, and is answered as a damaged one.
  if (fd < 0 && errno != ENOENT) {
    const int failed = errno;
    const entry_met met = meet_entry(name, object, false, "not opened");
    if (met == entry_met::kept) {
      error = ERROR_ACCESS_DENIED;
      return -1;
    }
    errno = met == entry_met::free ? ENOENT : failed;
  }
  if (fd < 0) return errno == ENOENT ? (error = ERROR_INVALID_HANDLE, -1) : failed_open();
  if (::fstat(fd, &st) != 0) return refused(fd, win32_error_from_errno(errno));
  if (not_data(st) || !detail::own_private_file(st)) return refused(fd, ERROR_ACCESS_DENIED);
  if (!set_data_lock(fd, F_RDLCK)) return refused(fd, ERROR_ACCESS_DENIED);
  return fd;
}

// A fresh temporary name of objects/ for a create's new record (its data's is that and
// ".data"): ".new-<16 hex digits from the kernel's random source>", of the reserved form
// (a leading dot) no call of the layer makes or looks up otherwise, which no other process
// foresees. The next fit removes one that no live process holds (a create killed before
// it put its files at their names). Empty where the source gives none now.
std::string temporary_name() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) return {};
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return std::string(new_prefix) + hex;
}

// Puts the file `ours` (this create's, held by it) of objects/ (open at `objects`) from
// its temporary name `temporary` at the name `name` of the object `object`, with the
// namespace lock held: renamed onto the name where it is free, replacing nothing; else
// exchanged with what is there (where the file system can exchange two names; elsewhere
// what is there is judged at its name and taken out first), so that the name holds this
// file or the entry met, never nothing another entry could take. What came out is judged
// under the lock, held open from then on: what holds no object (a link, a FIFO, a socket,
// a folder) is taken out with one line naming it and its account (a folder with entries
// renamed ".left-by-…"); a regular file no live process holds (left by processes that
// ended), a file group or others may write or one of the layer's fixed files is removed
// from the name, as a create always did; a file a live process holds goes back to the
// name, and the create answers 5 with its line. An account that may not take out what is
// there (another account's entry in the sticky objects/) answers 5 with its line. After
// `tries` entries taken out, each put there again before the rename, 5 with one line
// naming the file, the account of what is there and how often the name was filled again.
// True when the file is at the name; else `error`.
bool put_at_name(int objects, const std::string& temporary, const std::string& name, const struct stat& ours,
                 std::wstring_view object, DWORD& error) {
  constexpr int tries = 8;
  // A rename that fails on an entry gone again at the look after it is tried again at
  // once, up to this many times in all: only an entry met counts as a try.
  constexpr int renames = 64;
  const std::string path = machine::current().root() + "/objects/" + name;
  const std::string named_file = "the named object " + to_utf8(object) + ": " + path;
  const std::string said = named_file + " is ";
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  };
  bool exchange = true;
  int taken = 0;
  struct stat last {};
  for (int attempt = 0; attempt < renames; ++attempt) {
    if (::renameat2(objects, temporary.c_str(), objects, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) {
      error = win32_error_from_errno(errno);
      return false;
    }
    if (taken == tries) break;
    held_entry out;
    bool exchanged = false;
    if (exchange && ::renameat2(objects, temporary.c_str(), objects, name.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
      // This file is at the name now; what was there is at the temporary name, held from
      // this look on (its account may move it again meanwhile: then nothing is left to do).
      if (!out.hold(objects, temporary) || same(out.st, ours)) return true;
    } else {
      const int failed = errno;
      if (failed == ENOENT) continue;  // gone meanwhile
      if (failed == EINVAL) exchange = false;  // a file system without exchange: judged at its name
      if (failed != EINVAL && failed != EPERM && failed != EACCES && failed != EXDEV) {
        error = win32_error_from_errno(failed);
        return false;
      }
      if (failed == EPERM || failed == EACCES) {
        // Another account's entry this account may not take out of the sticky objects/:
        // judged and said as any call that meets it.
        const entry_met met = meet_entry(name, object, true, "not made");
        if (met == entry_met::kept) {
          error = ERROR_ACCESS_DENIED;
          return false;
        }
        if (met == entry_met::file) {
          struct stat other {};
          int removal = 0;
          const unopened found = judge_unopened(name, other, removal);
          if (found != unopened::gone) {
            say_unopened(found, object, path, other, removal);
            error = ERROR_ACCESS_DENIED;
            return false;
          }
        }
        ++taken;
        continue;
      }
      if (!out.hold(objects, name)) continue;  // gone meanwhile
    }
    ++taken;
    last = out.st;
    const std::string& where = exchanged ? temporary : name;
    if (!S_ISREG(out.st.st_mode)) {
      std::string left, stranded;
      const int failed = detail::take_entry_aside(objects, where, out.st, left, &stranded);
      say_stranded(objects, machine::current().root(), where, stranded);
      const std::string entry = said + detail::entry_kind(out.st.st_mode) + " of " + account_of(out.st.st_uid) +
                                ", which holds no object";
      if (failed == 0) {
        say_line("objects", entry + (left.empty() ? ": removed"
                                                  : ": renamed " + left + ", out of the name's way, and removed once "
                                                                          "it can be"));
      } else if (failed != ENOENT && failed != ESTALE) {
        say_line("objects", entry + ", and this account can't take it out (" + std::strerror(failed) + ")" +
                                (exchanged ? ": it is " + machine::current().root() + "/objects/" + temporary +
                                                 " now, which the next program of the machine's owner or of root "
                                                 "takes out"
                                           : ": the next program of the machine's owner or of root takes it out; "
                                             "not made"));
        if (!exchanged) {
          error = ERROR_ACCESS_DENIED;
          return false;
        }
      }
      if (exchanged) return true;
      continue;
    }
    // A regular file: one of the layer's fixed files linked there, or one group or others
    // may write, is no object's (its name goes, the file keeps its others); else an
    // object's file while a live process holds it.
    const bool not_an_objects = (out.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                                fixed_shared_file_elsewhere(machine::current().held_descriptor(), out.st, "objects",
                                                            name.c_str());
    const bool unheld = not_an_objects || unheld_of(machine::current(), {&out}, true)[0];
    if (unheld) {
      detail::remove_judged_entry(objects, where, out.st);
      if (exchanged) return true;
      continue;
    }
    // Held by a live process: back at its name, and this file out of it.
    if (exchanged) ::renameat2(objects, temporary.c_str(), objects, name.c_str(), RENAME_EXCHANGE);
    if (out.st.st_uid != ::geteuid())
      say_unopened(unopened::held, object, path, out.st, 0);
    else
      say_line("objects", said + "a file of " + account_of(out.st.st_uid) + " that a live process holds; not made");
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  // Something was put at the name again after each take-out: named as it is now, or as it
  // was last met where it has just gone again.
  struct stat there {};
  const bool now = ::fstatat(objects, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  const struct stat& named = now ? there : last;
  say_line("objects", named_file + (now ? " is " : " was ") + detail::entry_kind(named.st_mode) +
                          " of " + account_of(named.st_uid) + ", put there again after each of " +
                          std::to_string(taken) + " take-outs; not made");
  error = ERROR_ACCESS_DENIED;
  return false;
}

}  // namespace

named_open_result open_named_record(std::wstring_view name, named_kind kind, named_disposition how,
                                    const std::function<void(void* payload)>& init, named_data data) {
  named_open_result result;
  object_name parsed = parse_object_name(name);
  if (parsed.error) {
    result.error = parsed.error;
    return result;
  }
  std::string utf8 = to_utf8(parsed.bare);
  if (utf8.size() >= max_name_bytes) {
    result.error = ERROR_FILENAME_EXCED_RANGE;
    return result;
  }

  namespace_lock guard;
  if (!guard.held()) {
    result.error = guard.error();
    return result;
  }
  auto record = named_record_access::make();
  named_record& r = named_record_access::get(record);
  // Every failure below releases the partial record while the lock is still held
  // (its destructor would otherwise take the lock again).
  struct release_on_failure {
    named_record& r;
    bool armed = true;
    ~release_on_failure() {
      if (armed) release_record_locked(r);
    }
  } cleanup{r};
  const std::string file = record_file_name(utf8);
  r.path_ = machine::current().root() + "/objects/" + file;
  r.kind_ = kind;

  // Whoever may write the machine folder could have put a link or a FIFO at objects/ or
  // at the name: neither is followed nor opened, and only a regular file is a record.
  // The record stays the creating account's own (its file and its header): no other
  // account writes into the object's shared state.
  const bool create = how == named_disposition::open_or_create;
  const detail::fd_holder objects(machine::current().open_folder("objects"));
  if (objects.get() < 0) {
    result.error = errno == ENOTDIR || errno == ELOOP ? ERROR_ACCESS_DENIED : win32_error_from_errno(errno);
    return result;
  }
  // Another account's file at the name (0600) can't be opened: an object of that account
  // while a live process holds it (5, said), and otherwise a name whose holders have all
  // ended, free for this account (judge_unopened): an open answers 2, as for a name never
  // made. What holds no object at the name (a link, a FIFO, a socket, a folder) is taken
  // out by an open where its account may remove it (meet_entry), which then answers 2.
  // A create makes its object anew wherever no live process holds what is at the name:
  // under a temporary name of its own, put at the name at the end (put_at_name), which
  // judges and takes out whatever is there by then.
  bool fresh = false;
  for (int tries = 0;; ++tries) {
    r.fd_ = detail::open_in_objects(file, O_RDWR, 0);
    if (r.fd_ >= 0) break;
    const int failed = errno;
    const bool not_a_file = failed == ELOOP || failed == ENXIO || failed == EISDIR;
    if (create && (failed == ENOENT || not_a_file)) {
      fresh = true;
      break;
    }
    if (failed == ENOENT || tries == 2) break;
    if (not_a_file) {
      const entry_met met = meet_entry(file, name, true, "not opened");
      if (met == entry_met::kept) {
        result.error = ERROR_ACCESS_DENIED;
        return result;
      }
      if (met == entry_met::free) {
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
      }
      continue;  // a regular file now
    }
    errno = failed;
    if (errno != EACCES) break;
    struct stat other {};
    int error = 0;
    const unopened found = judge_unopened(file, other, error);
    if (found == unopened::gone && create) continue;
    if (found == unopened::gone || (found == unopened::left && !create)) {
      result.error = ERROR_FILE_NOT_FOUND;
      return result;
    }
    say_unopened(found, name, r.path_, other, error);
    result.error = ERROR_ACCESS_DENIED;
    return result;
  }
  if (r.fd_ < 0 && !fresh) {
    result.error = errno == ENOENT ? ERROR_FILE_NOT_FOUND
                   : errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENOTDIR
                       ? ERROR_ACCESS_DENIED
                       : win32_error_from_errno(errno);
    return result;
  }

  // A record is this account's only when its file is (its owner, neither group nor others
  // may write it), whatever its header says: checked before anything is written to it.
  // One of the layer's fixed files linked at the name, or a file group or others may
  // write, is no record (the layer makes none so): no lock is taken on it, and a create
  // makes its record anew (nothing of its holders' is at the name). A file a live process
  // holds is used as found (a hard-link backup of the machine folder taken while it is
  // held changes nothing); another account's is refused, as another account's object is.
  // One that nobody holds (a leftover, a file linked or planted at the name) is never
  // truncated or written: a create makes its record anew, an open answers 2.
  struct stat st {};
  if (!fresh) {
    if (::fstat(r.fd_, &st) != 0) {
      result.error = win32_error_from_errno(errno);
      return result;
    }
    const bool not_a_record = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                              fixed_shared_file_elsewhere(machine::current().held_descriptor(), st, "objects",
                                                          file.c_str());
    // A write lock succeeds only when no process holds the object: then it is new.
    // Another account's file (root's open) is held by a listed lock of any kind too.
    fresh = not_a_record || (!held_by_a_listed_lock(r.fd_, st) && set_holder_lock(r.fd_, F_WRLCK));
    if (fresh && !create) {
      if (not_a_record) {
        ::close(r.fd_);
        r.fd_ = -1;
        detail::unlink_in_objects(file);
      }
      result.error = ERROR_FILE_NOT_FOUND;  // a leftover of processes that ended: removed by the cleanup
      return result;
    }
    if (fresh) {
      if (!not_a_record) set_holder_lock(r.fd_, F_UNLCK);  // let go before the close: no child keeps it
      ::close(r.fd_);
      r.fd_ = -1;
    } else if (!detail::own_private_file(st)) {
      // Held by a live process (root opens another account's file): said as where the file
      // can't be opened.
      if (st.st_uid != ::geteuid()) say_unopened(unopened::held, name, r.path_, st, 0);
      // Never held by this call: its release, which removes a record whose holders all let
      // go, would take a holder's flock, which its write lock doesn't meet, for none.
      ::close(r.fd_);
      r.fd_ = -1;
      result.error = ERROR_ACCESS_DENIED;
      return result;
    }
  }
  // A new object's record and data, made under temporary names and put at their names
  // once whole; removed on every way out but that.
  std::string temporary;
  struct stat data_status {};
  struct temporaries {
    int objects;
    const std::string& name;
    const struct stat& record;
    const struct stat& data;
    bool record_left = false;
    bool data_left = false;
    ~temporaries() {
      if (data_left) detail::remove_judged_entry(objects, name + ".data", data);
      if (record_left) detail::remove_judged_entry(objects, name, record);
    }
  } left_over{objects.get(), temporary, st, data_status};
  const bool no_holder = fresh;
  if (fresh) {
    for (int tries = 0; r.fd_ < 0 && tries < 4; ++tries) {
      temporary = temporary_name();
      if (temporary.empty()) break;
      r.fd_ = ::openat(objects.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0600);
      if (r.fd_ < 0 && errno != EEXIST) break;
    }
    if (r.fd_ < 0) {
      result.error = temporary.empty() ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(errno);
      return result;
    }
    if (::fstat(r.fd_, &st) != 0 || !detail::own_private_file(st) || !set_holder_lock(r.fd_, F_WRLCK)) {
      left_over.record_left = true;
      result.error = ERROR_ACCESS_DENIED;
      return result;
    }
    left_over.record_left = true;
  }
  r.device_ = static_cast<std::uint64_t>(st.st_dev);
  r.inode_ = static_cast<std::uint64_t>(st.st_ino);
  if (no_holder && ::ftruncate(r.fd_, record_size) != 0) {
    result.error = win32_error_from_errno(errno);
    return result;
  }
  if (!no_holder && static_cast<std::size_t>(st.st_size) < record_size) {
    result.error = ERROR_INVALID_HANDLE;
    return result;
  }
  // The record's blocks are reserved before it is mapped, by every process that opens
  // it (nothing happens once they are there; a record an earlier build made with holes
  // is filled in): a store into a hole faults on a full disk.
  if (const int failed = detail::reserve_blocks(r.fd_, 0, record_size); failed != 0) {
    result.error = win32_error_from_errno(failed);
    return result;
  }
  void* base = ::mmap(nullptr, record_size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd_, 0);
  if (base == MAP_FAILED) {
    result.error = win32_error_from_errno(errno);
    return result;
  }
  r.slot_ = detail::watch_shared_mapping(base, record_size, &r.cut_);
  if (r.slot_ < 0) {
    ::munmap(base, record_size);
    result.error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  r.base_ = base;
  r.payload_ = static_cast<char*>(base) + payload_offset;
  auto* header = static_cast<record_header*>(base);

  if (no_holder) {
    header->kind = static_cast<std::uint32_t>(kind);
    header->name_length = static_cast<std::uint32_t>(utf8.size());
    header->owner_uid = static_cast<std::uint32_t>(::geteuid());
    std::memcpy(header->name, utf8.data(), utf8.size());
    if (init) init(r.payload_);
    std::atomic_thread_fence(std::memory_order_release);
    header->magic = record_magic;
  } else {
    bool same_name = header->name_length == utf8.size() && std::memcmp(header->name, utf8.data(), utf8.size()) == 0;
    if (header->magic != record_magic || !same_name || header->kind != static_cast<std::uint32_t>(kind)) {
      result.error = ERROR_INVALID_HANDLE;
      return result;
    }
    // Only the creating account may use (and so change) an object: nobody squats on
    // or tampers with another account's object, the local system account included.
    if (header->owner_uid != static_cast<std::uint32_t>(::geteuid())) {
      result.error = ERROR_ACCESS_DENIED;
      return result;
    }
    result.existed = true;
  }
  // Downgrades (or takes) this process's hold on the record.
  if (!set_holder_lock(r.fd_, F_RDLCK)) {
    result.error = win32_error_from_errno(errno);
    return result;
  }
  // The data, within the same hold of the namespace lock: a closer that is the last
  // holder removes record and data under it, before this open or after it.
  const std::string data_file = file + ".data";
  if (data == named_data::kept && !no_holder) {
    result.data_fd = open_record_data(data_file, name, data_status, result.error);
    if (result.data_fd < 0) return result;
  } else if (data == named_data::kept) {
    // A new record gets a new data file (empty), under its temporary name.
    const int fd = ::openat(objects.get(), (temporary + ".data").c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      result.error = win32_error_from_errno(errno);
      return result;
    }
    left_over.data_left = true;
    if (::fstat(fd, &data_status) != 0 || !detail::own_private_file(data_status) || !set_data_lock(fd, F_RDLCK)) {
      ::close(fd);
      result.error = ERROR_ACCESS_DENIED;
      return result;
    }
    result.data_fd = fd;
  }
  if (no_holder) {
    // At their names, the data first: an open, under the same lock, finds the whole object
    // or none, and a record at its name always has its data there.
    const auto failed = [&] {
      if (result.data_fd >= 0) ::close(result.data_fd);
      result.data_fd = -1;
      return result;
    };
    if (data == named_data::kept) {
      if (!put_at_name(objects.get(), temporary + ".data", data_file, data_status, name, result.error)) return failed();
      left_over.data_left = false;
    }
    if (!put_at_name(objects.get(), temporary, file, st, name, result.error)) {
      if (data == named_data::kept) detail::remove_judged_entry(objects.get(), data_file, data_status);
      return failed();
    }
    left_over.record_left = false;
  }
  if (data == named_data::kept) {
    r.data_file_ = data_file;
    r.data_device_ = static_cast<std::uint64_t>(data_status.st_dev);
    r.data_inode_ = static_cast<std::uint64_t>(data_status.st_ino);
  }
  cleanup.armed = false;
  result.record = std::move(record);
  return result;
}

namespace {
std::atomic<void (*)(const char*)> g_judged_hook{nullptr};
}  // namespace

void set_ended_objects_judged_hook_for_testing(void (*hook)(const char* name)) {
  g_judged_hook.store(hook, std::memory_order_release);
}

void remove_ended_objects(const machine& used, int objects, fit_budget& budget,
                          const std::function<void()>& under_lock) {
  // The records ("n-…", "h-…") and data files ("<record>.data") at their names, what holds
  // no object at those names (a link, a FIFO, a socket, a folder, whoever put it there),
  // and what is under a reserved name (a create's temporary, what a take-out left aside),
  // listed first: a rename while a folder is listed may list an entry twice.
  std::vector<std::string> records, not_files, reserved;
  detail::for_each_entry(objects, [&](const dirent& listed) {
    const std::string name = listed.d_name;
    if (name.starts_with(left_prefix) || name.starts_with(new_prefix)) {
      reserved.push_back(name);
      return;
    }
    if (!name.starts_with("n-") && !name.starts_with("h-")) return;
    (listed.d_type == DT_REG ? records : listed.d_type == DT_UNKNOWN ? records : not_files).push_back(name);
  });
  // A look without the lock at the records: where each looks held, and nothing else is
  // there, nothing is to be done and the lock is not taken (the look tries no flock:
  // outside the lock, a record being made holds no lock yet).
  const uid_t self = ::geteuid();
  const auto others = [&](const struct stat& st) { return st.st_uid != self && st.st_uid != used.owner_uid() && st.st_uid != 0; };
  bool wanted = under_lock != nullptr || !not_files.empty() || !reserved.empty();
  if (!wanted) {
    std::vector<held_entry> looked;
    for (const std::string& name : records) {
      held_entry e;
      if (e.hold(objects, name)) looked.push_back(std::move(e));
    }
    std::vector<const held_entry*> files;
    for (const held_entry& e : looked) {
      if (!S_ISREG(e.st.st_mode)) wanted = true;
      else files.push_back(&e);
    }
    if (!wanted) {
      const std::vector<bool> free = unheld_of(used, files, false);
      for (const bool f : free) wanted = wanted || f;
    }
  }
  if (!wanted) return;
  namespace_lock guard(used, objects);
  if (!guard.held()) return;
  if (under_lock) under_lock();
  void (*const hook)(const char*) = g_judged_hook.load(std::memory_order_acquire);
  const std::string shown = used.root() + "/objects/";
  // Under the lock no call of the layer changes an object's name, and in the sticky
  // objects/ another account puts an entry only at a free name or over its own: each entry
  // is held from this look on and judged as it is now, and only the inode judged is taken
  // out (detail::take_entry_aside: renamed aside, looked at there, put back where it was
  // another).
  std::vector<held_entry> files;
  for (const std::string& name : records) {
    held_entry e;
    if (!e.hold(objects, name)) continue;
    if (!S_ISREG(e.st.st_mode)) {
      not_files.push_back(name);
      continue;
    }
    files.push_back(std::move(e));
  }
  // Which records no live process holds, a data file going with its record: while a
  // process holds the record (one closing it lets go of the data first), its data stays.
  {
    std::vector<const held_entry*> judged;
    for (const held_entry& e : files) judged.push_back(&e);
    std::vector<bool> free = unheld_of(used, judged, true);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!free[i] || !files[i].name.ends_with(".data")) continue;
      const std::string record = files[i].name.substr(0, files[i].name.size() - 5);
      for (std::size_t j = 0; j < files.size(); ++j)
        if (files[j].name == record && !free[j]) free[i] = false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const held_entry& e = files[i];
      if (!free[i] || (others(e.st) && !budget.allows())) continue;
      std::optional<fit_budget::spending> spent;
      if (others(e.st)) spent.emplace(budget);
      if (hook) hook(e.name.c_str());
      std::string stranded;
      const int error = detail::remove_judged_entry(objects, e.name, e.st, &stranded);
      say_stranded(objects, used.root(), e.name, stranded);
      if (error != 0 && error != ENOENT && error != ESTALE)
        say_line_once("machine", "cannot remove " + e.name,
                      "cannot remove " + shown + e.name + " of " + account_of(e.st.st_uid) +
                          ", left by processes that have ended: " + std::strerror(error));
    }
  }
  // Whoever's they are (the owner's and root's programs put none there), within the budget:
  // each is looked at only while it allows.
  for (const std::string& name : not_files) {
    if (!budget.allows()) break;
    const fit_budget::spending spent(budget);
    held_entry e;
    if (!e.hold(objects, name) || S_ISREG(e.st.st_mode)) continue;  // a file now: the next fit judges it
    if (hook) hook(name.c_str());
    std::string left, stranded;
    const int error = detail::take_entry_aside(objects, name, e.st, left, &stranded);
    say_stranded(objects, used.root(), name, stranded);
    if (error == ENOENT || error == ESTALE) continue;
    const std::string whose =
        shown + name + ", " + detail::entry_kind(e.st.st_mode) + " of " + account_of(e.st.st_uid) + ",";
    if (error == 0)
      say_line("machine", whose + " holds no named object: " +
                              (left.empty() ? "removed" : "renamed " + left + ", out of the name's way"));
    else
      say_line_once("machine", "cannot take out " + name,
                    "cannot take out " + whose + " which holds no named object: " + std::strerror(error));
  }
  // What is under a reserved name, tried again at every fit while the budget allows: a
  // regular file once no live process holds it (a temporary of a create that was killed,
  // a file a take-out left aside), a folder once empty; nothing is said of them (said when
  // they were put there). Begun at a random place, so that what can't be removed yet does
  // not keep later fits from the rest.
  if (reserved.empty()) return;
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
  const std::size_t first = random % reserved.size();
  for (std::size_t k = 0; k < reserved.size(); ++k) {
    const std::string& name = reserved[(first + k) % reserved.size()];
    if (!budget.allows()) break;
    const fit_budget::spending spent(budget);
    held_entry e;
    if (!e.hold(objects, name)) continue;
    if (S_ISREG(e.st.st_mode) && !unheld_of(used, {&e}, true)[0]) continue;
    if (hook) hook(name.c_str());
    detail::remove_judged_entry(objects, name, e.st);
  }
}

}  // namespace kvn::platform
