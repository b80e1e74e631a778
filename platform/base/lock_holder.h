// Who holds a lock that keeps this process waiting: the lines of a wait given up past its
// limit name the holding process and its account, never the locked file's owner.
// /proc/locks names the process of a flock or POSIX lock; an open-file-description lock
// shows no process there (-1), so its holder is looked for among the processes whose
// /proc/<pid>/fdinfo this process may read (its own account's; every process for root),
// which list the locks of each open file. A process listed as the holder that has ended
// (a flock kept by a child that inherited the description) is said as such.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kvn::platform {

// The kind of lock the waiting process asked for: its own POSIX locks never conflict with
// one another, so they are not taken for the holder. `any`: no lock is asked for, and
// every lock listed on the file, of any kind and over any range, is a holder's.
enum class lock_request { ofd, posix, flock, any };

// What is known of a lock's holder.
struct lock_holder {
  // none: /proc/locks lists no such lock (it was let go meanwhile, or /proc can't be read).
  enum class state { live, ended, unknown, none };
  state found = state::unknown;
  pid_t pid = 0;       // live or ended
  uid_t uid = 0;       // live
  std::string image;   // live: the program's file name (its first word where the file can't be read)
};

// The holder of a lock on the file open at `fd` that conflicts with a lock of `type`
// (F_RDLCK or F_WRLCK; flock requests: F_WRLCK for LOCK_EX) over [start, start + length)
// (length 0: to the end of the file; ignored for flock and any). Never fails: state::unknown when
// a lock is held but nothing tells whose, state::none when none is. `likely`: a process
// the caller has reason to think holds it (0: none), looked at first, through its fdinfo:
// named only where that lists the lock (one whose fdinfo can't be read is looked for as
// any holder is), and a flock that its readable files don't list is tried once, through
// a description of the call's own, and let go of (give one only for a lock whose takers
// wait in a line). An
// open-file-description or POSIX lock is looked for through fcntl, which shows a POSIX
// lock's process, and the processes' fdinfo for the process of an open-file-description
// lock. /proc/locks, whose every read makes every lock call of every process on the host
// wait (and with them the read, while a process inside such a call is not run), is read
// only for a flock or a lock fcntl can't show.
lock_holder find_lock_holder(int fd, lock_request request, short type, off_t start = 0, off_t length = 0,
                             pid_t likely = 0);
// The same for the file `st` (its device and inode): one this process can't open.
lock_holder find_lock_holder_of(const struct stat& st, lock_request request, short type, off_t start = 0,
                                off_t length = 0);

// A file by its device and inode.
struct file_id {
  dev_t device;
  ino_t inode;
};

// Which of `files` /proc/locks lists a lock on, of any kind and over any range: such a file
// is held by a live process, whatever account it is of and whether this process could
// open the file. A lock belongs to an open file description (a flock's and an
// open-file-description lock's) or a process (a POSIX lock's), and is listed by the file's
// inode for as long as its holder keeps it, also where the process that took it has ended
// and a child that inherited the description keeps it. A file with none listed is looked
// for again in later reads of the list, eight in all (conflicting_locks: a read can skip a
// line while other processes take and let go of locks). nullopt when /proc/locks can't
// be read.
std::optional<std::vector<bool>> locks_listed(const std::vector<file_id>& files);

// Every holder of a flock on the file open at `fd`, as a fit that may free it must know
// them: each process /proc/locks names that is alive (`named`), and for each listed lock
// whose taker has ended (a child that inherited the description keeps it), the live
// processes whose /proc/<pid>/fdinfo lists that lock (only those this process may read:
// its own account's; every process for root). `unnamed` holds, once each, the pids of the
// ended takers whose lock no readable process lists (0: a lock listed with no pid).
struct flock_holders {
  std::vector<lock_holder> named;
  std::vector<pid_t> unnamed;
  bool listed = false;  // /proc/locks was read
};
flock_holders find_flock_holders(int fd);

// The flocks processes hold, as the open files of those whose fdinfo this process may read
// list them (its own account's; every process for root): read from each open file's own
// locks, never from /proc/locks. The processes are looked at at the first question, and
// once more at the first question asked `afresh`: a second look after the first for
// every file asked of, where a look of its own for each would read every process's open
// files once per file.
class flocks_seen {
 public:
  // The live processes seen holding a flock on the file `device`, `inode`.
  std::vector<lock_holder> holders_of(dev_t device, ino_t inode, bool afresh = false);

 private:
  struct held {
    unsigned major_number;
    unsigned minor_number;
    unsigned long long inode;
    pid_t pid;
  };
  std::optional<std::vector<held>> seen_;
  bool looked_again_ = false;
};

// How lines name a holder: "process 4242 (python3) of alice (uid 1001)", "this process",
// "process 4242, which has ended" or "a holder that is unknown".
std::string describe(const lock_holder& holder);

// find_lock_holder, described.
std::string lock_holder_text(int fd, lock_request request, short type, off_t start = 0, off_t length = 0);

// For tests: `hook` runs before each read of /proc/locks by this process; null for none.
void set_lock_list_hook_for_tests(void (*hook)());

}  // namespace kvn::platform
