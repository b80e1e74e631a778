// Who holds a lock that keeps this process waiting: the lines of a wait given up past its
// limit name the holding process and its account, never the locked file's owner. A lock's
// holder is looked for through fcntl (a POSIX lock shows its process) and among the
// processes whose /proc/<pid>/fdinfo this process may read (its own account's; every
// process for root), which list the locks of each open file, whatever their kind. The
// kernel's list of every lock (/proc/locks), whose every read makes every flock and fcntl
// lock call on the host wait, is read only where nothing else can tell: by a process other
// than root, for a lock none of its own account's processes lists (another account's
// process holds it), or on a file it can't open. Root never reads it. A look never takes
// the lock it looks at, but for the one try a server's lock file allows (server_lock_look).
// A process listed as the holder that has ended (a flock kept by a child that inherited the
// description) is said as such.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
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
  // none: nothing holds it as far as the look can tell: no process's open files list such a
  // lock for root, and the list shows none for another account (let go meanwhile), or the
  // line of a lock taken in turn shows it changed hands since. unknown: a lock is held but
  // nothing tells whose, or /proc/locks can't be read.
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
// the caller has reason to think holds it (0: none), looked at first, through its fdinfo,
// and named only where that lists the lock (one whose fdinfo can't be read is looked for
// as any holder is). `moved` (with `likely`, for a lock whose takers are counted in a
// line): where the likely holder's files list no such lock, whether the line shows the
// lock changed hands since the caller's wait ran out (none) or not (unknown); the lock is
// never tried. An open-file-description or POSIX lock is looked for through fcntl and the
// processes' fdinfo; a flock (and a lock fcntl can't show) through the processes' fdinfo,
// and /proc/locks only where this process is not root and none of those it may read
// lists it.
lock_holder find_lock_holder(int fd, lock_request request, short type, off_t start = 0, off_t length = 0,
                             pid_t likely = 0, const std::function<bool()>& moved = {});
// The same for the file `st` (its device and inode): one this process can't open.
lock_holder find_lock_holder_of(const struct stat& st, lock_request request, short type, off_t start = 0,
                                off_t length = 0);

// A look at a server's lock file, which a server holds by an exclusive flock for as long
// as it serves and nothing else takes so: a shared flock tried once through `fd`, a
// description of the caller's own (O_CLOEXEC), which fails only while a server holds the
// file. Where had, it is held until the look ends and let go of then with LOCK_UN before
// the caller closes `fd`, so that no child forked meanwhile keeps it; a server whose take
// meets it takes the name once it is let go (take_server_name_lock).
class server_lock_look {
 public:
  explicit server_lock_look(int fd);
  ~server_lock_look();
  server_lock_look(const server_lock_look&) = delete;
  server_lock_look& operator=(const server_lock_look&) = delete;
  // No server holds the file: the shared lock was had (and is held until the look ends).
  bool free() const { return had_; }
  // A server holds it: the try found it held exclusive.
  bool held() const { return held_; }

 private:
  int fd_;
  bool had_ = false;
  bool held_ = false;
};

// A file by its device and inode.
struct file_id {
  dev_t device;
  ino_t inode;
};

// Which of `files` /proc/locks lists a lock on, of any kind and over any range (for a
// process other than root judging files of another account's it can't open: nothing else
// tells it of those): such a file
// is held by a live process, whatever account it is of and whether this process could
// open the file. A lock belongs to an open file description (a flock's and an
// open-file-description lock's) or a process (a POSIX lock's), and is listed by the file's
// inode for as long as its holder keeps it, also where the process that took it has ended
// and a child that inherited the description keeps it. A file with none listed is looked
// for again in later reads of the list, eight in all (conflicting_locks: a read can skip a
// line while other processes take and let go of locks). nullopt when /proc/locks can't
// be read.
std::optional<std::vector<bool>> locks_listed(const std::vector<file_id>& files);

// Every holder of a flock found held on the file open at `fd`, as a fit that may free it
// must know them: each process /proc/locks names that is alive (`named`), and for each
// listed lock whose taker has ended (a child that inherited the description keeps it), the
// live processes whose /proc/<pid>/fdinfo lists that lock (only those this process may
// read: its own account's). `unnamed` holds, once each, the pids of the ended takers whose
// lock no readable process lists (0: a lock listed with no pid). Root reads no list: every
// live process whose open files list a flock on it is named, and where none does, the
// holder is unnamed (0: a description no process holds, one in flight on a socket).
struct flock_holders {
  std::vector<lock_holder> named;
  std::vector<pid_t> unnamed;
  bool listed = false;  // /proc/locks was read
};
flock_holders find_flock_holders(int fd);

// The exclusive flocks processes hold (a server's on its lock file; a shared one is a
// look's), as the open files of those whose fdinfo this process may read list them (its own
// account's; every process for root): read from each open file's own
// locks, never from /proc/locks. The processes are looked at at the first question, and
// once more at the first question asked `afresh`: a second look after the first for
// every file asked of, where a look of its own for each would read every process's open
// files once per file.
class flocks_seen {
 public:
  // The live processes seen holding an exclusive flock on the file `device`, `inode`.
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
