// The machine's gate files: objects/names.gate (the creation and renaming of names),
// objects/share_modes.gate (the share check of a file) and objects/.namespace.lock
// (named kernel objects); the lock census's table (objects/byte_range_locks.table) is
// opened the same way. Whoever may write the machine folder can put anything at
// their names, and a process of another account (a root service) may serve the
// machine too: a gate is opened through a descriptor of objects/ without following a
// link at either name and without waiting on a FIFO, and only a regular file is used.
// Its locks are waited for with a limit (4 s for a name or a file) that runs again each
// time the lock is seen changing hands, within a whole bound of 60 s (wait_limit), so that
// a process holding one stalls no other for longer than the limit, while a lock that keeps
// moving between other callers fails no call before the whole bound: on a host where a
// program reads the kernel's list of every lock over and over, every lock call waits while
// it does, and a wait can then last the whole bound and the look at the holder after it.
// Where a wait runs out, its holder is looked for without taking the lock (lock_holder.h):
// for a flock that a line's count of takes follows, the likely holder's open files and the
// line tell.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/lock_holder.h"
#include "platform/base/win_types.h"

namespace kvn::platform {
class machine;
}

namespace kvn::platform::detail {

struct opened_gate {
  int fd = -1;           // O_RDWR, or -1
  bool refused = false;  // a link, a file that is not regular, or an objects/ that is not a folder
  // Where the machine can't be used (refused, or its folder can't be made): the error its
  // calls answer (refused is then true too).
  DWORD machine_error = 0;
};

// Opens, creating it when missing (with `mode`), the gate file `name` of the current
// machine's objects/ folder. A link or a file that is not regular at objects/ or at the
// name is refused (`refused`, one line logged naming the file, once per process); a
// gate that can't be opened for lack of rights gives fd -1 without `refused` (the
// caller then goes without it, as before gates were used). A gate that is neither the
// machine folder's owner's nor root's is refused (said once with its owner), and only the
// owner's and root's processes make a missing one (another account's is refused). A file made by this process
// in a machine of another uid is given to the machine folder's owner and group, so that
// the owner can open it; on a machine opened to other accounts the gate is as open as
// the machine folder as it is now (share_now), whatever `mode` and the umask. With fd -1, errno
// tells why.
opened_gate open_gate_file(const char* name, mode_t mode);

// Opens the file `name` of the current machine's objects/ folder through a descriptor of
// the folder, as the gate files are (the named objects' records and data files): no
// link is followed at objects/ or at the name, and nothing but a regular file is opened
// (a FIFO is never opened, blocking or not; the descriptor keeps O_NONBLOCK); with O_CREAT
// a free name is made with O_EXCL. O_NOFOLLOW and O_CLOEXEC are added. Only a regular file
// is returned. -1 with errno otherwise: ENOTDIR (objects/ is a link or not a folder),
// ELOOP (a link at the name), ENXIO or EISDIR (not a regular file), ...
int open_in_objects(const std::string& name, int flags, mode_t mode);
// Removes the file `name` of the current machine's objects/ folder (never what a link
// at objects/ leads to). 0, or -1 with errno.
int unlink_in_objects(const std::string& name);

// Says once per process, on the standard error, that the shared file `path` of the
// machine belongs to `owner`, neither the machine folder's owner nor root, and is not used.
void say_not_the_machines_once(const std::string& path, uid_t owner);
// Gives the shared file `fd` of objects/, when it is this account's, the mode it has on
// the machine `used`: as open as the folder on an opened machine (share_now), at
// most `closed_mode` on a closed one (a wider one an earlier build made is narrowed).
void fit_shared_file(const machine& used, int fd, mode_t closed_mode);

// The error of an operation whose gate file was refused.
constexpr DWORD gate_refused_error = ERROR_ACCESS_DENIED;
// The error of an operation whose gate lock (or a file's own share byte) was not had
// within the bound.
constexpr DWORD gate_busy_error = ERROR_SHARING_VIOLATION;

using gate_clock = std::chrono::steady_clock;

// When a gate lock waited for from now is given up: now plus the bound (4 s, or the
// test's).
gate_clock::time_point gate_deadline();
// Sets the bound (0: the default of 4 s).
void set_gate_wait_limit_for_tests(std::chrono::milliseconds limit);

// One call's wait for a lock, across the locks it meets in turn (its process's own line,
// then the gate's line between processes). Its limit (the deadline less when the wait
// began: 4 s for a name or a file, 30 s for a registry call) runs only while the wait sees
// no take counted for its key: each time it sees one (the lock changed hands), a whole
// limit runs from then on, within the whole bound (60 s from the wait's start, or the
// limit when longer). A lock that keeps changing hands between other callers fails no call
// at its limit, and a holder that doesn't move still gets the caller's answer at it. On the
// share gate the takes are counted by key modulo 128 (fair_lock.h), so another file's
// opens there count as moves too: a wait for a file whose holder doesn't move may then
// last up to the whole bound. A machine's fit waits with a deadline that doesn't move
// (`moves` false). The wait gives up only on its own try at until(), finding the lock held.
class wait_limit {
 public:
  // A wait that begins now and ends at `deadline` unless the lock changes hands (one
  // already passed: one try). `moves` false: at `deadline` whatever the lock does (a
  // machine's fit, which waits a short while at a program's start).
  explicit wait_limit(gate_clock::time_point deadline, bool moves = true);
  // The lock was seen changing hands at `at`.
  void moved(gate_clock::time_point at);
  // When the wait makes its last try.
  gate_clock::time_point until() const;
  // When it began.
  gate_clock::time_point began() const { return began_; }

 private:
  gate_clock::time_point began_;
  gate_clock::time_point deadline_;
  gate_clock::time_point moved_at_;
  bool moves_;
};
// For tests: the whole bound of a wait (0: the default of 60 s).
void set_whole_wait_for_tests(std::chrono::milliseconds whole);

// For tests: `hook` runs in a thread that has just taken a gate between processes (its
// file's name: ".namespace.lock", "names.gate" or "share_modes.gate") with the process
// lock before it, for the call it was taken for; null for none.
void set_gate_taken_hook_for_testing(void (*hook)(const char* gate));
// Runs the hook above, when one is set.
void run_gate_taken_hook(const char* gate);

// Takes an open-file-description lock of `type` on one byte of `fd`, retrying until
// `deadline`; false when it passes (errno ETIMEDOUT) or on another error.
bool lock_byte_until(int fd, short type, off_t byte, gate_clock::time_point deadline);
// One try for an open-file-description lock of `type` on one byte of `fd`: false with
// errno when another holds it (EAGAIN) or the call failed.
bool try_lock_byte(int fd, short type, off_t byte);
// Lets go of the open-file-description lock on one byte of `fd`.
void unlock_byte(int fd, off_t byte);
// Takes flock(LOCK_EX) on `fd`, retrying until `deadline`; false as lock_byte_until.
bool flock_until(int fd, gate_clock::time_point deadline);

class fair_line;

// How a lock that keeps a wait out shows to fcntl(F_OFD_GETLK) on the byte waited for:
// its range, its type and its process (-1 for an open-file-description lock).
struct lock_seen {
  off_t start = 0;
  off_t length = 0;
  short type = 0;
  pid_t pid = 0;
  bool operator==(const lock_seen&) const = default;
};
// The lock on `byte` of `fd` that conflicts with a write lock, as F_OFD_GETLK shows it;
// none when the byte is free or the call fails.
std::optional<lock_seen> lock_seen_on(int fd, off_t byte);

// The waits of one process on one gate. A wait that runs past its limit with another
// process holding the gate notes that holder (as it was told, an unknown one too), the
// count of takes the gate's line had then, and how the lock showed. While nothing says
// the lock changed hands since, each later wait of the process for the same key (or for
// another key, when the same lock keeps it out: a lock over both bytes) tries the gate
// once and answers the gate's error at once: a process whose gate a stopped or hung
// holder keeps meets the limit once, not once per file it opens. A try that gets the
// gate, a take counted in the line since, a lock that shows otherwise, or a look at the
// holder (at most one a second) that finds another ends that: the next wait waits its
// whole limit again. A holder that is this process (another of its threads) or that was
// no longer there is not noted. The rule is lock-free: threads and a bare-forked child use
// it as it is; a look at the holder (holder_for) waits for another thread's 2 s at most.
class gate_patience {
 public:
  // Whether a holder outlasted the limit, and nothing ended the rule since.
  bool known_held() const;

  // What a wait knows of the gate when it runs out, or tries once under the rule.
  struct noted {
    std::uint32_t key = 0;        // what the wait waited for (a share gate's byte; 0)
    std::int64_t holder = 0;      // its process, or -1: a holder that can't be told
    std::optional<std::uint32_t> takes;  // the line's takes of the key
    std::optional<lock_seen> seen;       // how the lock showed
  };
  // The rule in force, and its serial (to end it only while it is the same).
  std::optional<std::pair<noted, std::uint32_t>> rule() const;
  // A wait ran past its limit with `found` holding. Noted (true) when it is another
  // process's, known or not; `first` tells whether it is a new holder (the one whose
  // line is said).
  bool outlasted(const noted& now, const lock_holder& found, bool& first);
  // Ends the rule of `serial` (when it is still in force).
  void end(std::uint32_t serial);
  // A look at the holder is due (one a second, by one waiter): true for the waiter that makes it.
  bool look_due(std::uint32_t serial);
  // Who holds the gate for a wait that began at `since` and ran out: one look (`look`, the
  // gate view's holder) serves every wait of the process for the same key that ran out
  // after the look began, within a second of it, while the line's count of the key's takes
  // (`takes`) and the lock as it shows (`seen`) stand as they did then: the lock has not
  // changed hands since. When the waits of many threads run out at once, one looks; the
  // others wait for its answer, 2 s at most (then they look themselves).
  lock_holder holder_for(gate_clock::time_point since, std::uint32_t key, std::optional<std::uint32_t> takes,
                         const std::optional<lock_seen>& seen, const std::function<lock_holder()>& look);

 private:
  // The last look at the holder (under looking_).
  struct holder_look {
    std::uint32_t key = 0;
    std::optional<std::uint32_t> takes;
    std::optional<lock_seen> seen;
    std::optional<gate_clock::time_point> at;  // none: no look yet
    lock_holder found;
  };
  std::timed_mutex looking_;
  holder_look last_look_;
  bool write(const noted& now);
  std::atomic<std::uint32_t> serial_{0};  // odd while written; raised at each change
  std::atomic<std::uint32_t> on_{0};
  std::atomic<std::uint32_t> key_{0};
  std::atomic<std::int64_t> holder_{0};
  std::atomic<std::int64_t> takes_{-1};  // -1: none
  std::atomic<std::uint32_t> has_seen_{0};
  std::atomic<std::int64_t> seen_start_{0};
  std::atomic<std::int64_t> seen_length_{0};
  std::atomic<std::int32_t> seen_type_{0};
  std::atomic<std::int32_t> seen_pid_{0};
  std::atomic<std::int64_t> looked_at_{0};  // when the holder was last looked up (steady ns)
};

// How a wait for a gate ended.
enum class gate_wait { had, busy, failed };

// The gate a wait is for: its key (a share gate's byte; 0), its line (the takes counted
// there), how its lock shows (null for a flock), and who holds it.
struct gate_view {
  std::uint32_t key = 0;
  fair_line* line = nullptr;
  std::function<std::optional<lock_seen>()> seen;
  std::function<lock_holder()> holder;
};

// Waits for a gate under the process's `patience`: `take(limit)` waits for it (false
// with errno ETIMEDOUT when the wait ran out, or another error). While the patience
// rule holds for the wait, one try, and busy at once when nothing says the lock changed
// hands (no look at the holder: the one noted is meant). A whole wait that runs out is
// noted when `notes` (a close's wait sets nothing off), and `line` then gets "held by
// <holder>" for the line the caller says: for the first noted, and for every wait that
// notes nothing. failed keeps errno.
gate_wait wait_for_gate(gate_patience& patience, wait_limit& limit, bool notes, const gate_view& gate,
                        const std::function<bool(wait_limit&)>& take, std::string& line);

// "held by <holder>": who holds a lock of `type` over [start, start + length) of the gate
// open at `fd` (lock_holder.h), for the lines of a wait given up.
std::string gate_holder(int fd, short type, off_t start, off_t length);
// The same for a flock on `fd`.
std::string flock_holder(int fd);

}  // namespace kvn::platform::detail
