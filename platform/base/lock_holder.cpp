#include "platform/base/lock_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/base/detail/proc_files.h"
#include "platform/base/machine.h"

namespace kvn::platform {

namespace {

constexpr off_t to_the_end = std::numeric_limits<off_t>::max();

// One lock as /proc/locks and the "lock:" lines of /proc/<pid>/fdinfo/<fd> show it:
// "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (a waiter's line has "->" after the
// number and is not a lock held).
struct listed_lock {
  enum class kind { posix, ofd, flock } of = kind::posix;
  bool write = false;
  pid_t pid = 0;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long long inode = 0;
  off_t first = 0;
  off_t last = to_the_end;
};

std::optional<listed_lock> parse_lock_line(const std::string& line) {
  std::istringstream in(line);
  std::string number, word, mode, type, pid, device, start, end;
  if (!(in >> number) || number.empty() || number.back() != ':') return std::nullopt;
  if (number == "lock:" && !(in >> number)) return std::nullopt;
  if (!(in >> word) || word == "->") return std::nullopt;
  listed_lock lock;
  if (word == "POSIX") lock.of = listed_lock::kind::posix;
  else if (word == "OFDLCK") lock.of = listed_lock::kind::ofd;
  else if (word == "FLOCK") lock.of = listed_lock::kind::flock;
  else return std::nullopt;  // leases and delegations hold no lock that is waited on here
  if (!(in >> mode >> type >> pid >> device >> start >> end)) return std::nullopt;
  if (type != "READ" && type != "WRITE") return std::nullopt;
  lock.write = type == "WRITE";
  char* rest = nullptr;
  lock.pid = static_cast<pid_t>(std::strtol(pid.c_str(), &rest, 10));
  unsigned long long inode = 0;
  unsigned major_number = 0, minor_number = 0;
  if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) return std::nullopt;
  lock.major_number = major_number;
  lock.minor_number = minor_number;
  lock.inode = inode;
  lock.first = static_cast<off_t>(std::strtoll(start.c_str(), nullptr, 10));
  lock.last = end == "EOF" ? to_the_end : static_cast<off_t>(std::strtoll(end.c_str(), nullptr, 10));
  return lock;
}

struct wanted_lock {
  dev_t device;
  ino_t inode;
  lock_request request;
  bool write;
  off_t first;
  off_t last;
};

// Whether `lock` keeps the request `want` from being granted.
bool conflicts(const listed_lock& lock, const wanted_lock& want) {
  if (lock.major_number != major(want.device) || lock.minor_number != minor(want.device) ||
      lock.inode != static_cast<unsigned long long>(want.inode))
    return false;
  if (!lock.write && !want.write) return false;
  if (want.request == lock_request::any) return true;
  if (want.request == lock_request::flock) return lock.of == listed_lock::kind::flock;
  if (lock.of == listed_lock::kind::flock) return false;
  // A process's own POSIX locks are one owner's: never in its own way.
  if (want.request == lock_request::posix && lock.of == listed_lock::kind::posix && lock.pid == ::getpid())
    return false;
  return lock.first <= want.last && want.first <= lock.last;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool alive(pid_t pid) {
  struct stat st{};
  return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// The effective uid and the program's name of the live process `pid`; false when it has
// ended meanwhile.
bool read_process(pid_t pid, lock_holder& holder) {
  const auto status = detail::read_proc_file(pid, "status");
  if (!status) return false;
  bool uid_found = false;
  for (const auto& line : lines_of(*status)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream in(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (in >> real >> effective) {
      holder.uid = static_cast<uid_t>(effective);
      uid_found = true;
    }
  }
  if (!uid_found) return false;
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    if (const auto deleted = path.rfind(" (deleted)"); deleted != std::string::npos && deleted + 10 == path.size())
      path.resize(deleted);
    holder.image = path.substr(path.rfind('/') + 1);
  } else if (auto command = detail::read_proc_file(pid, "cmdline"); command && !command->empty() &&
                                                                      command->front() != '\0') {
    // Another account's program: its first word, as it was started.
    const std::string first = command->substr(0, command->find('\0'));
    holder.image = first.substr(first.rfind('/') + 1);
  } else if (auto comm = detail::read_proc_file(pid, "comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    holder.image = *comm;
  }
  holder.pid = pid;
  holder.found = lock_holder::state::live;
  return true;
}

// Calls `visit(lock)` for each lock the open files of the process `pid` list, until it
// answers false; false when its fdinfo can't be read (another account's process, or one
// that has ended). Each file's locks are read under that file's own lock.
template <typename Visit>
bool for_each_lock_of(pid_t pid, Visit visit) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return false;
  bool more = true;
  while (const dirent* fd = more ? ::readdir(fds) : nullptr) {
    if (fd->d_name[0] == '.') continue;
    const auto info = detail::read_small_file(folder + "/" + fd->d_name, 1 << 16);
    if (!info || info->find("lock:") == std::string::npos) continue;
    for (const auto& line : lines_of(*info)) {
      const auto lock = line.rfind("lock:", 0) == 0 ? parse_lock_line(line) : std::nullopt;
      if (lock && !(more = visit(*lock))) break;
    }
  }
  ::closedir(fds);
  return true;
}

// Whether the process `pid` lists, among the locks of its open files, one for which
// `matches(lock)` holds; none when its fdinfo can't be read (another account's process,
// or one that has ended). Each file's locks are read under that file's own lock: unlike
// /proc/locks, whose every read makes every lock call of every process wait, this holds
// nobody back.
template <typename Matches>
std::optional<bool> process_lists(pid_t pid, Matches matches) {
  bool listed = false;
  if (!for_each_lock_of(pid, [&](const listed_lock& lock) { return !(listed = matches(lock)); })) return std::nullopt;
  return listed;
}

// Calls `visit(pid)` for each process whose open files' locks list one for which
// `matches(lock)` holds, until `visit` answers false. Only processes whose fdinfo this
// process may read are looked at.
template <typename Matches, typename Visit>
void for_each_process_listing(Matches matches, Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* rest = nullptr;
    const long pid = std::strtol(entry->d_name, &rest, 10);
    if (pid <= 0 || *rest != '\0') continue;
    if (process_lists(static_cast<pid_t>(pid), matches).value_or(false) && !visit(static_cast<pid_t>(pid))) break;
  }
  ::closedir(proc);
}

// A live process that lists a conflicting lock among its open files' locks: the holder of
// an open-file-description lock (or of a flock whose taker has ended).
std::optional<lock_holder> search_fdinfo(const wanted_lock& want) {
  std::optional<lock_holder> found;
  for_each_process_listing([&](const listed_lock& lock) { return conflicts(lock, want); },
                           [&](pid_t pid) {
                             lock_holder holder;
                             if (!read_process(pid, holder)) return true;
                             found = holder;
                             return false;
                           });
  return found;
}

// The live processes whose open files list a flock on the inode of `want` whose taker was
// `taker` (the pid /proc/locks and fdinfo show for it; -1: any taker), added to `found`
// once each. True when any process (one in `found` already too) lists it.
bool processes_listing(const wanted_lock& want, pid_t taker, std::vector<lock_holder>& found) {
  bool any = false;
  for_each_process_listing(
      [&](const listed_lock& lock) {
        return (taker < 0 || lock.pid == taker || (taker == 0 && lock.pid <= 0)) && conflicts(lock, want);
      },
      [&](pid_t pid) {
        bool known = false;
        for (const lock_holder& h : found) known = known || h.pid == pid;
        lock_holder holder;
        if (known || read_process(pid, holder)) {
          any = true;
          if (!known) found.push_back(holder);
        }
        return true;
      });
  return any;
}

std::atomic<void (*)()> g_lock_list_hook{nullptr};

// The kernel's list of every lock on the host. While it is read, every lock call of every
// process waits (and with them the read, while a process inside such a call is not run):
// it is read only where nothing else tells.
std::optional<std::string> read_lock_list() {
  if (auto* hook = g_lock_list_hook.load(std::memory_order_relaxed)) hook();
  return detail::read_small_file("/proc/locks", 64 << 20);
}

// How many times a list of locks that shows none of those looked for is read.
constexpr int kLooks = 8;

// The locks /proc/locks lists that conflict with `want`; nullopt when it can't be read.
// The list is no snapshot: it is read a page at a time, and a lock let go of ahead of
// the page being read meanwhile moves every later line up, so a line is missed now and
// then while other processes take and let go of locks. A list that shows none is read
// again a few times: a lock held through the looks shows in nearly every read.
std::optional<std::vector<listed_lock>> conflicting_locks(const wanted_lock& want) {
  std::vector<listed_lock> found;
  for (int look = 0; look < kLooks && found.empty(); ++look) {
    const auto locks = read_lock_list();
    if (!locks) return std::nullopt;
    for (const auto& line : lines_of(*locks))
      if (const auto lock = parse_lock_line(line); lock && conflicts(*lock, want)) found.push_back(*lock);
  }
  return found;
}

}  // namespace

flock_holders find_flock_holders(int fd) {
  flock_holders holders;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return holders;
  const wanted_lock want{st.st_dev, st.st_ino, lock_request::flock, true, 0, to_the_end};
  if (::geteuid() == 0) {
    // Root reads every process's open files, which list each flock of every description
    // they hold: the list is never read.
    holders.listed = true;
    processes_listing(want, -1, holders.named);
    if (holders.named.empty()) holders.unnamed.push_back(0);
    return holders;
  }
  const auto locks = conflicting_locks(want);
  if (!locks) return holders;
  holders.listed = true;
  std::vector<pid_t> ended;
  for (const listed_lock& lock : *locks) {
    lock_holder holder;
    bool known = false;
    for (const lock_holder& h : holders.named) known = known || h.pid == lock.pid;
    if (known) continue;
    if (lock.pid > 0 && read_process(lock.pid, holder)) {
      holders.named.push_back(holder);
      continue;
    }
    const pid_t taker = lock.pid > 0 ? lock.pid : 0;
    if (std::find(ended.begin(), ended.end(), taker) == ended.end()) ended.push_back(taker);
  }
  for (const pid_t taker : ended) {
    if (!processes_listing(want, taker, holders.named)) holders.unnamed.push_back(taker);
  }
  return holders;
}

std::optional<std::vector<bool>> locks_listed(const std::vector<file_id>& files) {
  std::vector<bool> listed(files.size(), false);
  std::size_t left = files.size();
  for (int look = 0; look < kLooks && left > 0; ++look) {
    const auto locks = read_lock_list();
    if (!locks) return std::nullopt;
    for (const auto& line : lines_of(*locks)) {
      const auto lock = parse_lock_line(line);
      if (!lock) continue;
      for (std::size_t i = 0; i < files.size(); ++i)
        if (!listed[i] && lock->major_number == major(files[i].device) &&
            lock->minor_number == minor(files[i].device) &&
            lock->inode == static_cast<unsigned long long>(files[i].inode)) {
          listed[i] = true;
          --left;
        }
    }
  }
  return listed;
}

lock_holder find_lock_holder(int fd, lock_request request, short type, off_t start, off_t length, pid_t likely,
                             const std::function<bool()>& moved) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return lock_holder{};
  const wanted_lock want{st.st_dev, st.st_ino, request, type == F_WRLCK, start,
                         length <= 0 || start > to_the_end - length ? to_the_end : start + length - 1};
  if (likely > 0) {
    // Named once its open files list the lock; one whose files can't be read (another
    // account's process) is looked for as any holder is.
    const auto lists = process_lists(likely, [&](const listed_lock& lock) { return conflicts(lock, want); });
    lock_holder holder;
    if (lists.value_or(false) && read_process(likely, holder)) return holder;
    if (lists && moved) {
      // Not the likely holder's (any longer). The lock is never tried to tell more: a try
      // holds it, if only for a moment, against a waiter's own try (and a child forked in
      // that moment keeps it). The line tells whether it changed hands meanwhile.
      holder.found = moved() ? lock_holder::state::none : lock_holder::state::unknown;
      return holder;
    }
  }
  if (request == lock_request::ofd || request == lock_request::posix) {
    // The file's own locks, through fcntl, rather than the kernel's list of every lock (a
    // POSIX request's: not this process's own POSIX locks, which never stand in its way).
    struct flock shown{};
    shown.l_type = type;
    shown.l_whence = SEEK_SET;
    shown.l_start = start;
    shown.l_len = length;
    if (::fcntl(fd, request == lock_request::ofd ? F_OFD_GETLK : F_GETLK, &shown) == 0) {
      lock_holder holder;
      if (shown.l_type == F_UNLCK) {
        holder.found = lock_holder::state::none;
        return holder;
      }
      // A POSIX lock shows its process; an open-file-description lock shows none (-1).
      if (shown.l_pid > 0 && read_process(shown.l_pid, holder)) return holder;
      if (auto found = search_fdinfo(want)) return *found;
      if (shown.l_pid > 0 && !alive(shown.l_pid)) {
        holder.found = lock_holder::state::ended;
        holder.pid = shown.l_pid;
      }
      return holder;
    }
  }
  return find_lock_holder_of(st, request, type, start, length);
}

lock_holder find_lock_holder_of(const struct stat& st, lock_request request, short type, off_t start,
                                off_t length) {
  lock_holder unknown;
  wanted_lock want{st.st_dev, st.st_ino, request, type == F_WRLCK, start,
                   length <= 0 || start > to_the_end - length ? to_the_end : start + length - 1};
  if (request == lock_request::flock || request == lock_request::any) want.first = 0, want.last = to_the_end;
  // The processes whose open files this process may read first: a holder among them is
  // named without the list.
  if (auto holder = search_fdinfo(want)) return *holder;
  if (::geteuid() == 0) {
    // Root reads every process's: a lock none lists was let go meanwhile, or is kept by a
    // description no process holds (one in flight on a socket). The list is never read.
    unknown.found = lock_holder::state::none;
    return unknown;
  }
  const auto locks = conflicting_locks(want);
  pid_t ended = 0;
  if (locks) unknown.found = lock_holder::state::none;
  if (locks) {
    for (const listed_lock& lock : *locks) {
      lock_holder holder;
      if (lock.pid > 0 && read_process(lock.pid, holder)) return holder;
      if (lock.pid > 0 && !alive(lock.pid)) ended = lock.pid;
      unknown.found = lock_holder::state::unknown;
    }
  }
  // A process that took such a lock since the search above is not looked for again.
  if (ended != 0) {
    unknown.found = lock_holder::state::ended;
    unknown.pid = ended;
  }
  return unknown;
}

std::vector<lock_holder> flocks_seen::holders_of(dev_t device, ino_t inode, bool afresh) {
  if (!seen_ || (afresh && !looked_again_)) {
    looked_again_ = seen_.has_value();
    seen_.emplace();
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        char* rest = nullptr;
        const long pid = std::strtol(entry->d_name, &rest, 10);
        if (pid <= 0 || *rest != '\0') continue;
        for_each_lock_of(static_cast<pid_t>(pid), [&](const listed_lock& lock) {
          if (lock.of == listed_lock::kind::flock && lock.write)
            seen_->push_back({lock.major_number, lock.minor_number, lock.inode, static_cast<pid_t>(pid)});
          return true;
        });
      }
      ::closedir(proc);
    }
  }
  std::vector<lock_holder> found;
  for (const held& h : *seen_) {
    if (h.major_number != major(device) || h.minor_number != minor(device) ||
        h.inode != static_cast<unsigned long long>(inode))
      continue;
    bool known = false;
    for (const lock_holder& f : found) known = known || f.pid == h.pid;
    lock_holder holder;
    if (!known && read_process(h.pid, holder)) found.push_back(holder);
  }
  return found;
}

server_lock_look::server_lock_look(int fd) : fd_(fd) {
  int tried;
  while ((tried = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  had_ = tried == 0;
  held_ = tried != 0 && errno == EWOULDBLOCK;
}

server_lock_look::~server_lock_look() {
  if (had_) ::flock(fd_, LOCK_UN);
}

void set_lock_list_hook_for_tests(void (*hook)()) { g_lock_list_hook.store(hook); }

std::string describe(const lock_holder& holder) {
  switch (holder.found) {
    case lock_holder::state::live:
      if (holder.pid == ::getpid()) return "this process";
      return "process " + std::to_string(holder.pid) + " (" + holder.image + ") of " + account_of(holder.uid);
    case lock_holder::state::ended: return "process " + std::to_string(holder.pid) + ", which has ended";
    case lock_holder::state::unknown:
    case lock_holder::state::none: break;
  }
  return "a holder that is unknown";
}

std::string lock_holder_text(int fd, lock_request request, short type, off_t start, off_t length) {
  return describe(find_lock_holder(fd, request, type, start, length));
}

}  // namespace kvn::platform
