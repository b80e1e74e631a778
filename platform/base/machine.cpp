#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <iterator>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/beneath.h"
#include "platform/base/case_fold.h"
#include "platform/base/path_mapper.h"
#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/folder_entries.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/detail/server_name_lock.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine_users.h"
#include "platform/system/known_folders.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/registry/detail/store_files.h"
#include "platform/registry/registry_store.h"
#include "platform/sync/detail/futex.h"
#include "platform/threads/detail/lifelong_thread.h"

namespace kvn::platform {

namespace {

using detail::fd_holder;

void log_line(const std::string& text) { say_line("machine", text); }

// The message of a machine folder that can't be made, with the system's reason.
std::string cannot_create(const std::string& path, int error) {
  std::string text = "cannot create machine folder " + path + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) text += " (the folder that holds it is another user's or not writable)";
  return text;
}

// The Win32 error of a machine folder that can't be made or opened at `path` for the
// system's error `error`: a missing path or one below a file is 3, access denied 5, and
// `path` itself a file (or anything else that is not a folder) 267.
std::uint32_t unusable_error(const std::string& path, int error) {
  if (error == ENOTDIR) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
  }
  if (error == EPERM) return ERROR_ACCESS_DENIED;
  return win32_error_from_errno(error, true);
}

// The exception of a machine folder (or a folder of its layout) at `path` that can't be made.
machine_unusable cannot_make(const std::string& path, int error) {
  return machine_unusable(cannot_create(path, error), unusable_error(path, error));
}

// The path by which the descriptor `fd` reaches what it refers to (and `name` below it).
std::string through_descriptor(int fd, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) path += "/" + name;
  return path;
}


// Whether a process of another account than the owner (and not root) may use the
// machine folder `fd`: the one rule of machine_users.h, for this process's uid and groups
// (a folder opened to a group the account is not in is not opened to it).
bool opened_to_this_account(int fd) { return may_use_machine_folder(fd, this_process_user()); }

}  // namespace

const char* const shared_place_names[5] = {"registry", "objects", "pipes", "rpc", "sessions"};
// The lock table last: the others are made before it.
const char* const shared_object_files[4] = {".namespace.lock", "names.gate", "share_modes.gate",
                                            "byte_range_locks.table"};

std::uint32_t answer_unusable(const machine_unusable& e) {
  if (dynamic_cast<const machine_refused*>(&e) == nullptr) say_line_once("machine", e.what(), e.what());
  SetLastError(e.error());
  return e.error();
}

// The registry's store files, which keep their file whatever its links.
constexpr std::string_view fixed_store_files[] = {"store.db", "store.db-wal", "store.db-shm", "store.sync",
                                                  "store.changed"};

bool fixed_shared_file_elsewhere(int machine_fd, const struct stat& st, const char* place, const char* name) {
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  const auto same_file = [&](int folder, const char* fixed) {
    struct stat there{};
    return ::fstatat(folder, fixed, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
           there.st_ino == st.st_ino;
  };
  for (const char* fixed_place : {"registry", "objects"}) {
    const int folder = ::openat(machine_fd, fixed_place, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    bool found = false;
    const auto look = [&](std::string_view fixed) {
      const std::string fixed_name(fixed);
      if (std::string_view(fixed_place) == place && fixed_name == name) return;
      if (!found && same_file(folder, fixed_name.c_str())) found = true;
    };
    if (std::string_view(fixed_place) == "registry")
      for (std::string_view fixed : fixed_store_files) look(fixed);
    else
      for (const char* fixed : shared_object_files) look(fixed);
    ::close(folder);
    if (found) return true;
  }
  return false;
}

std::string machine_refusal() {
  try {
    machine::current();
  } catch (const machine_unusable& e) {
    return e.what();
  } catch (const std::exception&) {
  }
  return {};
}

std::string account_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

std::string account_of(uid_t uid) { return account_name(uid) + " (uid " + std::to_string(uid) + ")"; }

std::string not_the_machines(const std::string& path, uid_t owner) {
  return path + " belongs to " + account_of(owner) + ", not to the machine folder's owner or root; it is not used";
}

namespace {

// The shared place a top-level folder of the machine is, if any.
std::optional<shared_place> shared_place_of(const std::string& name) {
  for (const char* entries : {"objects", "pipes", "rpc", "sessions"})
    if (name == entries) return shared_place::entries_folder;
  if (name == "registry") return shared_place::store_folder;
  return std::nullopt;
}

// The top-level folders of the machine's own layout that its processes look for: the
// drive, and what the owner gives the machine (firmware facts, the CA file).
constexpr const char* own_layout_folders[] = {"drive_c", "hardware", "certificates"};


// The one line of a machine folder another account did not open to this one.
std::string refusal_of(const std::string& path, uid_t owner, mode_t folder_mode) {
  if ((folder_mode & (S_IWGRP | S_IWOTH)) != 0 && !hard_links_protected())
    return "the machine folder " + path + " belongs to " + account_name(owner) + " (uid " + std::to_string(owner) +
           ") and is opened to other accounts, but this host's fs.protected_hardlinks is not 1 (any account may "
           "link a file of another's it can reach, and the link outlives a close): the machine admits no other "
           "account, as a closed one";
  return "the machine folder " + path + " belongs to " + account_name(owner) + " (uid " + std::to_string(owner) +
         "); another account uses it only where its owner opens it to that account (group write for the folder's "
         "group's members, other write for every account)";
}

}  // namespace

std::string not_opened_to_this_account(const std::string& path, uid_t owner, mode_t folder_mode) {
  return refusal_of(path, owner, folder_mode);
}

namespace {

// The one line of a machine opened to other accounts before its owner or root used it.
std::string not_used_yet(const std::string& path, uid_t owner) {
  return "the machine folder " + path + " of " + account_name(owner) + " (uid " + std::to_string(owner) +
         ") is opened to other accounts, but neither its owner nor root has used it yet";
}

// Another account's look at the machine folder `fd` before it uses it: every shared
// place and every shared file of objects/ is there (the lock table, made last, tells
// that a first use of the owner or root is done), and each is the owner's or root's.
// Otherwise the one line of the refusal: the machine not used yet, or the entry that a
// third account made (what that account put there would stand in for the machine's).
std::string not_used_by_owner_or_root(int fd, const std::string& root, uid_t owner_uid) {
  const auto machines = [owner_uid](const struct stat& st) { return st.st_uid == owner_uid || st.st_uid == 0; };
  for (const char* place : shared_place_names) {
    struct stat st{};
    if (::fstatat(fd, place, &st, AT_SYMLINK_NOFOLLOW) != 0) return not_used_yet(root, owner_uid);
    if (!machines(st)) return not_the_machines(root + "/" + place, st.st_uid);
  }
  const fd_holder objects(::openat(fd, "objects", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const char* file : shared_object_files) {
    struct stat st{};
    if (objects.get() < 0 || ::fstatat(objects.get(), file, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return not_used_yet(root, owner_uid);
    if (!machines(st)) return not_the_machines(root + "/objects/" + file, st.st_uid);
  }
  return {};
}

// The first of the machine folder `fd`'s platform folders that this account, on a
// folder opened to it, may not write (one its owner made before opening the folder, not
// yet opened by the owner's next use); empty when there is none.
std::string shared_place_closed_to_this_account(int fd) {
  for (const char* name : shared_place_names) {
    if (::faccessat(AT_FDCWD, through_descriptor(fd, name).c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES)
      return name;
  }
  return {};
}

// The one line of a machine opened after its owner used it, until the owner's next use.
std::string not_yet_opened(const std::string& path, const std::string& place, uid_t owner) {
  return "the machine folder " + path + " is opened to other accounts, but its " + place + "/ is not yet: it opens at "
         "the next use by its owner " + account_name(owner) + " (uid " + std::to_string(owner) + ")";
}

// Creates every missing folder of a host path; throws when one can't be made. The
// machine folder's own path is taken as the host resolves it: it may be reached
// through a link of whoever chose it. The machine folder itself (the last component) is
// made 0700, closed to every other account; the folders on the way 0755.
void make_folders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), pos == std::string::npos ? 0700 : 0755) != 0) {
      const int error = errno;
      if (error != EEXIST) throw cannot_make(partial, error);
    }
  }
}

// A link met on the way to a machine folder, and its owner.
struct link_met {
  std::string path;  // as named: the folders before it as the walk reached them
  uid_t owner;
};

// Opens the machine folder `path` as a root process does (O_PATH, O_DIRECTORY,
// close-on-exec): one component at a time from "/" (or the working folder), each entry
// opened without following it and every link read from the descriptor of that very link,
// so that what is judged is what is taken. Links of accounts other than root met on the
// way are added to `links`. A folder that is absent is made (mkdirat in the folder the
// walk reached; the machine folder itself 0700) while no such link was met; otherwise the
// walk ends there. Returns the
// folder's descriptor, or -1 with errno (ENOENT for an absent folder not made); throws
// when a folder can't be made.
int open_walking_links(const std::string& path, std::vector<link_met>& links) {
  std::deque<std::string> pending;
  const auto push_front = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t next = text.find('/', pos);
      if (next == std::string_view::npos) next = text.size();
      if (next > pos) parts.emplace_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
  };
  push_front(path);
  fd_holder current(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string named = !path.empty() && path[0] == '/' ? "" : ".";
  int hops = 0;
  while (current.get() >= 0 && !pending.empty()) {
    const std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == ".") continue;
    fd_holder entry(::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0 && errno == ENOENT && links.empty() && component != "..") {
      // The machine folder itself (the last component) 0700, the folders on the way 0755.
      if (::mkdirat(current.get(), component.c_str(), pending.empty() ? 0700 : 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        throw cannot_make(named + "/" + component, error);
      }
      entry.reset(::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st{};
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
        errno = n < 0 ? errno : ENAMETOOLONG;
        return -1;
      }
      if (st.st_uid != 0) links.push_back({named + "/" + component, st.st_uid});
      const std::string_view text(target, static_cast<std::size_t>(n));
      push_front(text);
      if (text[0] == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        named.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = std::move(entry);
    named += "/" + component;
  }
  return current.release();
}

// The one line of a machine folder that root reaches through a link of another account
// that leads to a folder that account does not own.
std::string refused_link(const std::string& path, const link_met& link) {
  return "the machine folder " + path + " is reached through " + link.path + ", a link of " +
         account_name(link.owner) + " (uid " + std::to_string(link.owner) +
         ") to a folder that is not that account's; root takes no machine folder through it";
}

// Opens the machine folder `path` for a root process: as open_walking_links() (which
// makes what is missing), and refused (machine_refused) where a link of another account
// on the way leads to a folder that account does not own, or to one that is absent (root
// would make it its own).
int open_as_root(const std::string& path) {
  std::vector<link_met> links;
  const int opened = open_walking_links(path, links);
  if (opened < 0 && errno == ENOENT && !links.empty()) throw machine_refused(refused_link(path, links.front()));
  if (opened < 0) return -1;
  fd_holder folder(opened);
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return -1;
  for (const link_met& link : links)
    if (st.st_uid != link.owner) throw machine_refused(refused_link(path, link));
  return folder.release();
}

// The descriptor of the machine folder `root` that the parent process holds and names in
// KVN_MACHINE_HELD (machine::held_entry()): taken when the entry names `root` and the
// descriptor is open and is that folder; -1 otherwise.
int inherited_folder(const std::string& root) {
  const char* entry = std::getenv(machine::held_variable);
  if (entry == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(entry, &end, 10);
  if (errno != 0 || end == entry || *end != ':' || fd < 3 || fd > INT_MAX) return -1;
  const unsigned long long device = std::strtoull(end + 1, &end, 10);
  if (*end != ':') return -1;
  const unsigned long long inode = std::strtoull(end + 1, &end, 10);
  if (*end != ':' || root != end + 1) return -1;
  struct stat st{};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device || st.st_ino != inode)
    return -1;
  // Not handed on further by an exec of this process: its own children get it as this
  // process's held folder.
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// The folder of the machine when KVN_MACHINE names none; `fallback` when it is the
// shared temporary folder's.
std::string default_root(bool& fallback) {
  fallback = false;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/kvn-machine";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/kvn-machine";
  fallback = true;
  return fallback_folder(::getuid());
}

// Makes places below drive C: as the file layer acts there: each folder is resolved
// from the drive's descriptor (beneath.h), so that a link on the way is followed only
// while it stays inside the drive, and each entry is made relative to the descriptor of
// the folder that holds it. A link that leads out of the drive makes its places places
// not made, named in one line each (when `log`).
class drive_c_layout {
 public:
  drive_c_layout(const machine& owner, int drive_fd, std::string drive_host, bool log)
      : machine_(owner), drive_fd_(drive_fd), drive_host_(std::move(drive_host)), log_(log) {}

  // Resolves the folder `below` (a host path under the drive, "" for its root):
  // its descriptor in `out`, or EXDEV when it leads out of the drive (then said once per
  // place) or another errno value.
  int resolve_folder(const std::string& below, drive_entry& out) {
    const int error = resolve_beneath_at(drive_fd_, drive_host_, below + "/.", true, out);
    if (error == EXDEV && log_ && refused_.insert(below).second)
      log_line(drive_host_ + below + " leads out of drive C: (a link); nothing is made in it");
    return error;
  }

  // Makes the folders of a Windows path below drive C: one component at a time,
  // reusing an existing entry of any spelling, so that no second spelling appears.
  // Returns the host path below the drive as found or made, or nullopt when a link on
  // the way leads out of the drive; throws when a folder can't be made.
  std::optional<std::string> make_folder(const std::wstring& windows_path) {
    std::string below;
    std::size_t pos = 3;  // after "C:\"
    while (pos < windows_path.size()) {
      std::size_t next = windows_path.find(L'\\', pos);
      if (next == std::wstring::npos) next = windows_path.size();
      const std::wstring component = windows_path.substr(pos, next - pos);
      pos = next + 1;
      drive_entry folder;
      if (const int error = resolve_folder(below, folder); error != 0) {
        if (error == EXDEV) return std::nullopt;
        throw cannot_make(drive_host_ + below, error);
      }
      const std::string existing = find_folded_entry_at(folder.folder, component);
      const std::string name = existing.empty() ? to_utf8(component) : existing;
      // This account's profile is its own, whatever the umask and the machine.
      const bool profile = equal_folded(windows_path.substr(0, next), known_folder_path(known_folder::user_profile));
      if (profile) keep_profile_private(folder.folder, name);
      if (existing.empty()) {
        if (::mkdirat(folder.folder, name.c_str(), profile ? 0700 : 0755) == 0) {
          // C:\Users of an opened machine: every account makes its profile there.
          if (equal_folded(windows_path.substr(0, next), known_folder_path(known_folder::user_profiles))) {
            const fd_holder made(::openat(folder.folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.get() >= 0) share_now(machine_, made.get(), shared_place::entries_folder);
          }
          machine_.give_to_owner(folder.folder, name, S_IFDIR);
        } else if (const int error = errno; error != EEXIST) {
          throw cannot_make(drive_host_ + below + "/" + name, error);
        }
      }
      below += "/" + name;
    }
    return below;
  }

  const std::string& drive_host() const { return drive_host_; }

 private:
  // A profile `name` in the folder `dirfd` that this account's process made open to
  // others (an earlier build made it 0755) becomes 0700; one of another account is left
  // alone (it is not used as this account's profile: beneath.cpp).
  void keep_profile_private(int dirfd, const std::string& name) const {
    const fd_holder entry(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0 || (st.st_mode & 077) == 0) return;
    const uid_t self = ::geteuid();
    if (st.st_uid != self && !(self == 0 && machine_.owned_by_machine(st))) return;
    if (::chmod(through_descriptor(entry.get(), "").c_str(), st.st_mode & 0700) != 0)
      log_line("cannot close the profile " + drive_host_ + "/.../" + name + " to other accounts: " +
               std::strerror(errno));
  }

  const machine& machine_;
  int drive_fd_;
  std::string drive_host_;
  bool log_;
  std::set<std::string> refused_;  // folders said to lead out
};

// Links a system tool's place to `program` (see machine::place_system_tool).
bool place_tool(const machine& owner, drive_c_layout& layout, const system_tool_place& place,
                const std::string& program, bool replace_any_link, std::string& error) {
  const std::wstring path = known_folder_path(known_folder::windows) + L"\\" + place.path;
  const auto cut = path.rfind(L'\\');
  std::optional<std::string> below;
  try {
    below = layout.make_folder(path.substr(0, cut));
  } catch (const std::runtime_error& e) {
    error = e.what();
    return false;
  }
  if (!below) {
    error = to_utf8(path) + " leads out of drive C: (a link on the way); not placed";
    return false;
  }
  drive_entry folder;
  if (const int e = layout.resolve_folder(*below, folder); e != 0) {
    error = to_utf8(path) + (e == EXDEV ? std::string(" leads out of drive C: (a link on the way)")
                                        : std::string(": ") + std::strerror(e)) +
            "; not placed";
    return false;
  }
  const std::string existing = find_folded_entry_at(folder.folder, path.substr(cut + 1));
  const std::string name = existing.empty() ? to_utf8(path.substr(cut + 1)) : existing;
  const std::string host = layout.drive_host() + *below + "/" + name;
  struct stat found{};
  if (::fstatat(folder.folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(found.st_mode)) {
      // A file that a test or a user put there stays.
      if (!replace_any_link) return true;
      error = host + " is not a link; left as it is";
      return false;
    }
    if (!replace_any_link) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(folder.folder, name.c_str(), target, sizeof target);
      if (n > 0 && program.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) return true;
      // A link that leads to a program is kept; only a dangling one is replaced.
      struct stat live{};
      if (::fstatat(folder.folder, name.c_str(), &live, 0) == 0) return true;
    }
    if (::unlinkat(folder.folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      error = "can't remove the link " + host + ": " + std::strerror(errno);
      return false;
    }
  }
  if (::symlinkat(program.c_str(), folder.folder, name.c_str()) != 0) {
    // Several processes may make the machine at once: a link another one made
    // meanwhile is fine.
    struct stat made{};
    if (errno == EEXIST && ::fstatat(folder.folder, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(made.st_mode))
      return true;
    error = "can't link " + host + ": " + std::strerror(errno);
    return false;
  }
  owner.give_to_owner(folder.folder, name, S_IFLNK);
  return true;
}

// The top-level folders of every machine.
constexpr const char* top_level_folders[] = {"drive_c", "registry", "objects", "pipes", "rpc", "sessions"};

// The canonical host path of the folder the descriptor `fd` refers to, as the kernel
// names it; `fallback` when it can't say.
std::string canonical_of(int fd, const std::string& fallback) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(through_descriptor(fd, "").c_str(), buffer, sizeof buffer);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer) || buffer[0] != '/') return fallback;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The supplementary groups of the account `uid` (none when it has no name here).
std::vector<gid_t> groups_of(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// A constant table: root's CreateProcessW reads it on any thread, an exit handler's too.
constexpr system_tool_place tool_places_of_a_machine[] = {
    {L"System32\\ipconfig.exe", "ipconfig"},
    {L"System32\\NETSTAT.EXE", "netstat"},
    {L"System32\\nslookup.exe", "nslookup"},
    {L"System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell"},
    {L"System32\\msinfo32.exe", "msinfo32"},
};

// Run by a machine's start before its layout is made (a test holds the thread there).
std::atomic<void (*)()> layout_hook{nullptr};

// How a line names a group: its name and number, or its number where it has none.
std::string group_of(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->gr_name &&
      *found->gr_name)
    return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  return "gid " + std::to_string(gid);
}

// What decides who a machine admits and what it shares, and what a machine is fitted
// to: its folder's mode and group.
struct folder_state {
  mode_t mode = 0;
  gid_t group = 0;
  bool operator==(const folder_state&) const = default;
};

// The machine folder's mode and group now (one fstat of the held descriptor; what the
// machine's start saw where that fails, or before it holds the folder).
folder_state folder_now(const machine& used) {
  struct stat st{};
  if (used.held_descriptor() >= 0 && ::fstat(used.held_descriptor(), &st) == 0)
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
  return {used.folder_mode(), used.owner_gid()};
}

// Whether a folder of `folder_mode` opens the machine to its group only: the group may
// write the folder, others may not.
bool opened_to_group_only(mode_t folder_mode) {
  return (folder_mode & S_IWOTH) == 0 && (folder_mode & S_IWGRP) != 0;
}

// The mode a top-level folder that is not a shared place (a drive folder, hardware/,
// certificates/) is made with on a machine whose folder has `folder_mode`: 0700 closed,
// 0750 opened to its group only, 0755 opened to others (read_place_fitted() then fits
// what the umask took away and the group).
mode_t read_place_made_mode(mode_t folder_mode) {
  if (shared_mode(folder_mode, shared_place::file) == 0) return 0700;
  return opened_to_group_only(folder_mode) ? 0750 : 0755;
}

// A top-level folder that is not a shared place (a drive folder, hardware/,
// certificates/), the descriptor `fd` of the entry `name`, fitted to the machine opened
// as `folder_mode` (not closed), whose folder's group is now `group`: the other accounts
// of the machine read through it (their profiles, the firmware facts, the backend's CA),
// and nobody else. Opened to others: 0755 where others could not pass it (0700, or the
// 0750 of a machine opened to its group), else as made. Opened to the folder's group
// only: 0750 of the machine folder's group
// whatever the umask and whoever made it, not set-group-ID (what the owner makes below
// keeps its own group), so that an account outside the group reaches nothing below the
// machine folder, whatever the folder's own bits for others; where this process can't
// give it that group (the owner is not in it), 0755 as opened to others and one line
// names it and the group. Changed only where this process may (its own, or root's
// process); a folder that is not the machine's is left alone.
void read_place_fitted(const machine& used, int fd, const std::string& name, mode_t folder_mode, gid_t group) {
  struct stat st{};
  const uid_t self = ::geteuid();
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !used.owned_by_machine(st)) return;
  if (self != 0 && st.st_uid != self) return;
  const std::string path = used.root() + "/" + name;
  bool group_given = false;
  if (opened_to_group_only(folder_mode)) {
    group_given = st.st_gid == group || ::fchownat(fd, "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) == 0;
    if (!group_given) {
      const std::string why = std::strerror(errno);
      say_line_once("machine", "cannot give the group to " + path,
                    "cannot give " + path + " the machine folder's group " + group_of(group) + ": " + why +
                        "; it stays 0755, readable by every account that passes the folder");
    } else if (st.st_gid != group && ::fstat(fd, &st) != 0)  // the change of group may have changed the mode
      return;
  }
  const mode_t mode = st.st_mode & 07777;
  const mode_t fitted = group_given ? 0750 : (mode & 0005) == 0 ? mode | 0755 : mode;
  if (fitted == mode) return;
  // Through the descriptor's own path: fchmod refuses an O_PATH descriptor, and the path
  // leads to the folder checked, never through a link put at its name since.
  if (::chmod(through_descriptor(fd, "").c_str(), fitted) != 0)
    log_line("cannot set the mode of " + path + " to " + (group_given ? "0750" : "0755") + ": " +
             std::strerror(errno));
}

// The top-level folder `name` of the folder `dirfd` of the machine `used`, not a shared
// place, just made by this process (and given to the owner): fitted to an opened machine
// at once, whoever made it.
void read_place_made(const machine& used, int dirfd, const std::string& name) {
  const folder_state folder = folder_now(used);
  if (shared_mode(folder.mode, shared_place::file) == 0) return;
  const fd_holder made(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() >= 0) read_place_fitted(used, made.get(), name, folder.mode, folder.group);
}

}  // namespace

std::span<const system_tool_place> system_tool_places() { return tool_places_of_a_machine; }

void set_machine_layout_hook_for_testing(void (*hook)()) { layout_hook.store(hook, std::memory_order_release); }

const char* system_tools_program() {
#ifdef KVN_SYSTEM_TOOLS_PROGRAM
  return KVN_SYSTEM_TOOLS_PROGRAM;
#else
  return "";
#endif
}

// Every folder of the layout is made from the machine folder's descriptor, and given
// to the folder's owner when this process runs as another uid (a root service on a
// user's machine): the owner's own processes make their profile folders and files in
// it afterwards. A top-level folder that is a link or not a folder, and a place below
// drive C: that a link leads out of the drive, are places not made, each named in one
// line; the rest is made.
//
// Another account (neither root nor the owner) uses the machine only where the owner
// opened the folder to it; there it makes the platform folders it needs when absent
// (as open as the folder) and its own profile, never the machine's layout the owner and
// root run (drive C:, C:\Windows, C:\Program Files, the tools' places).
machine::machine(std::string root, bool fallback, int inherited) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  int opened = -1;
  if (inherited >= 0) {
    opened = inherited;
  } else if (fallback) {
    std::string refusal;
    opened = open_fallback_folder(root_, ::getuid(), refusal);
    if (opened < 0) {
      const int error = errno;
      throw machine_unusable(refusal, unusable_error(root_, error));
    }
  } else if (::geteuid() == 0) {
    // Root takes no folder through another account's link to a folder that account does
    // not own: the link's owner would lead root's machine into root's own folders.
    opened = open_as_root(root_);
  } else {
    // An existing folder is taken as it is: only a missing one is made.
    opened = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      make_folders(root_);
      opened = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  fd_holder root_fd(opened);
  struct stat owner{};
  if (root_fd.get() < 0 || ::fstat(root_fd.get(), &owner) != 0) {
    const int error = errno;
    throw cannot_make(root_, error);
  }
  owner_uid_ = owner.st_uid;
  owner_gid_ = owner.st_gid;
  held_device_ = owner.st_dev;
  held_inode_ = owner.st_ino;
  folder_mode_ = owner.st_mode & 07777;
  const uid_t self = ::geteuid();
  const bool other_account = self != 0 && self != owner_uid_;
  if (other_account && !opened_to_this_account(root_fd.get()))
    throw machine_refused(refusal_of(root_, owner_uid_, folder_mode_));
  if (other_account) {
    // A place the owner made before opening the folder first (this account can't look
    // into it), then whether the owner or root has used the machine at all.
    if (const std::string place = shared_place_closed_to_this_account(root_fd.get()); !place.empty())
      throw machine_refused(not_yet_opened(root_, place, owner_uid_));
    if (const std::string line = not_used_by_owner_or_root(root_fd.get(), root_, owner_uid_); !line.empty())
      throw machine_refused(line);
  }
  if (self == 0 && owner_uid_ != 0) owner_groups_ = groups_of(owner_uid_, owner_gid_);
  canonical_root_ = canonical_of(root_fd.get(), root_);
  drive_c_host_ = canonical_root_ + "/drive_c";
  // Made 0700 on a closed machine, whatever the umask; drive_c/ 0750 of the folder's group
  // on one opened to its group only (read_place_fitted).
  const mode_t top_mode = read_place_made_mode(folder_mode_);
  for (const char* sub : top_level_folders) {
    const bool drive = std::strcmp(sub, "drive_c") == 0;
    if (other_account) continue;  // all there and the machine's (not_used_by_owner_or_root)
    if (::mkdirat(root_fd.get(), sub, top_mode) == 0) {
      if (!drive) share_made(root_fd.get(), sub);
      give_to_owner(root_fd.get(), sub, S_IFDIR);
      if (drive) read_place_made(*this, root_fd.get(), sub);
    } else if (const int error = errno; error != EEXIST) {
      throw cannot_make(root_ + "/" + sub, error);
    }
    struct stat st{};
    if (::fstatat(root_fd.get(), sub, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      log_line(root_ + "/" + sub + " is a link or not a folder; nothing is made in it");
  }
  // A folder of the machine's own layout or a shared place that another account made is
  // not taken (open_folder() refuses it): said once, at the machine's start.
  const auto say_if_not_the_machines = [&](const char* name) {
    struct stat st{};
    if (::fstatat(root_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !owned_by_machine(st) &&
        (S_ISDIR(st.st_mode) || shared_place_of(name)))
      log_line(not_the_machines(root_ + "/" + name, st.st_uid));
  };
  for (const char* name : own_layout_folders) say_if_not_the_machines(name);
  for (const char* name : shared_place_names) say_if_not_the_machines(name);
  // Held from here on, for as long as the process has the machine (machines are never
  // destroyed): every later use of the folder goes through this descriptor.
  held_ = root_fd.release();
  // A machine its owner opened after using it: the owner's own shared places become as
  // open as the folder at the owner's next use.
  if (!other_account) fit_machine(*this);
  // The shared files of objects/, the lock table last: once they are there, another
  // account of an opened machine uses it.
  if (!other_account) {
    const fd_holder objects(open_folder("objects"));
    if (objects.get() >= 0) make_shared_object_files(*this, objects.get());
    // The registry's store files, where one is missing: the owner's (root's: given to the
    // owner), kept from then on.
    make_missing_registry_files(*this);
  }
  if (auto* hook = layout_hook.load(std::memory_order_acquire)) hook();
  const fd_holder drive(open_folder("drive_c"));
  if (drive.get() < 0) return;
  drive_c_layout layout(*this, drive.get(), drive_c_host_, true);
  if (other_account) {
    // Its own profile only, where C:\Users lets it make one; the machine works without.
    const std::wstring profile = known_folder_path(known_folder::user_profile);
    for (known_folder folder : all_known_folders()) {
      const std::wstring path = known_folder_path(folder);
      if (!equal_folded(path.substr(0, profile.size()), profile) ||
          (path.size() > profile.size() && path[profile.size()] != L'\\'))
        continue;
      try {
        if (!layout.make_folder(path)) break;
      } catch (const std::runtime_error&) {
        break;
      }
    }
    return;
  }
  for (known_folder folder : all_known_folders()) layout.make_folder(known_folder_path(folder));
  // Folders of every Windows installation that no known-folder id names: the
  // drivers' folder, and the kernel's minidump folder that a new machine's
  // registry names (HKLM\SYSTEM\CurrentControlSet\Control\CrashControl).
  const std::wstring windows = known_folder_path(known_folder::windows);
  for (const wchar_t* sub : {L"\\System32\\drivers", L"\\Minidump"}) layout.make_folder(windows + sub);
  // The system tools' places hold links to the build's tools program where nothing is
  // yet (a dangling link left by a build that moved is replaced). A place that can't be
  // made is left empty: the machine works without it, the tool just can't be started.
  const std::string program = system_tools_program();
  if (program.empty()) return;
  for (const auto& place : system_tool_places()) {
    std::string ignored;
    place_tool(*this, layout, place, program, false, ignored);
  }
}

bool machine::place_system_tool(const system_tool_place& place, const std::string& program, bool replace_any_link,
                                std::string& error) const {
  const fd_holder drive(open_folder("drive_c"));
  if (drive.get() < 0) {
    error = root_ + "/drive_c: " +
            (errno == ENOTDIR   ? std::string("a link or not a folder")
             : errno == EACCES ? std::string("another account's, not the machine's")
                               : std::strerror(errno)) +
            "; no tool placed";
    return false;
  }
  drive_c_layout layout(*this, drive.get(), drive_c_host_, false);
  return place_tool(*this, layout, place, program, replace_any_link, error);
}

mode_t shared_mode(mode_t folder_mode, shared_place place) {
  const bool others = (folder_mode & S_IWOTH) != 0;
  if (!others && (folder_mode & S_IWGRP) == 0) return 0;
  if (!hard_links_protected()) return 0;  // admits no other account (machine_users.h)
  switch (place) {
    case shared_place::entries_folder:
    case shared_place::store_folder: return (others ? 01777 : 01770) | S_ISGID;
    case shared_place::file: return others ? 0666 : 0660;
  }
  return 0;
}

void share_entry(int fd, mode_t folder_mode, gid_t group, shared_place place) {
  mode_t mode = shared_mode(folder_mode, place);
  struct stat st{};
  if (mode == 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  // The group first: a group the account is not in can't be given, and a folder of
  // another group is then not made set-group-ID (what is made in it would get that group).
  if (st.st_gid != group) {
    if (::fchownat(fd, "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) == 0)
      st.st_gid = group;
    else if (S_ISDIR(st.st_mode))
      mode &= ~static_cast<mode_t>(S_ISGID);
  }
  if ((st.st_mode & 07777) == mode) return;
  // Through the descriptor's own path: fchmod refuses an O_PATH descriptor, and the
  // path leads to the entry itself, never through a link.
  if (::chmod(through_descriptor(fd, "").c_str(), mode) != 0)
    log_line("cannot open " + through_descriptor(fd, "") + " to the machine's other accounts: " +
             std::strerror(errno));
}

namespace {

// Gives every entry of `folder_fd` of the file type `type` (S_IFREG, S_IFSOCK) the mode of
// a shared file of a folder of `folder_mode`; links and other types are left alone.
void share_entries_in(int folder_fd, mode_t folder_mode, gid_t group, mode_t type) {
  if (shared_mode(folder_mode, shared_place::file) == 0) return;
  const unsigned char listed_type = type == S_IFSOCK ? DT_SOCK : DT_REG;
  detail::for_each_entry(folder_fd, [&](const dirent& entry) {
    if (entry.d_type != listed_type && entry.d_type != DT_UNKNOWN) return;
    const fd_holder file(::openat(folder_fd, entry.d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && (st.st_mode & S_IFMT) == type)
      share_entry(file.get(), folder_mode, group, shared_place::file);
  });
}

}  // namespace

void share_files_in(int folder_fd, mode_t folder_mode, gid_t group) {
  share_entries_in(folder_fd, folder_mode, group, S_IFREG);
}

void machine::share_made(int dirfd, const std::string& name) const {
  const auto place = shared_place_of(name);
  if (!place) return;
  const fd_holder made(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() >= 0) share_now(*this, made.get(), *place);
}

namespace {

// The owner's process on an opened machine: the shared places the owner made while the
// machine was closed (the platform folders, C:\Users) become as open as the folder.
void open_shared_places(const machine& used, mode_t mode, gid_t group) {
  if (shared_mode(mode, shared_place::file) == 0) return;
  const int held = used.held_descriptor();
  for (const char* name : {"objects", "pipes", "rpc", "sessions", "registry"}) {
    const fd_holder made(::openat(held, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() >= 0) share_entry(made.get(), mode, group, *shared_place_of(name));
  }
  // Opened, not made: a fit makes nothing (a test's machine being removed stays removed).
  const fd_holder drive(::openat(held, "drive_c", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat drive_st{};
  if (drive.get() < 0 || ::fstat(drive.get(), &drive_st) != 0 || !used.owned_by_machine(drive_st)) return;
  const std::string users = find_folded_entry_at(drive.get(), L"Users");
  if (users.empty()) return;
  const fd_holder folder(::openat(drive.get(), users.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() >= 0) share_entry(folder.get(), mode, group, shared_place::entries_folder);
}

// The top-level folders of the layout (the shared places, the drive folders, hardware/
// and certificates/) that are the machine's get the modes of the machine as the folder is
// now: 0700 on a closed machine (another account reaches nothing below the folder, not
// even to lock a file it may read), whatever the umask and whoever made them. On an
// opened one (the owner's process only) the drive folders, hardware/ and certificates/
// are what the other accounts read through (their profiles, the firmware facts, the
// backend's CA): opened to others, 0755 less the umask (0755 where it was 0700, or the
// 0750 of a machine opened to its group); opened to its group only, 0750 of the machine
// folder's group whatever the umask (0700 widened, group write and others' bits taken
// away, a folder the owner made by hand with its own group given the folder's), so that
// an account outside the group reaches nothing below the machine folder, as on a closed
// one (read_place_fitted). open_shared_places opens the shared places.
void fit_top_level_entries(const machine& used, mode_t folder, gid_t group) {
  const uid_t self = ::geteuid();
  const bool closed = shared_mode(folder, shared_place::file) == 0;
  if (!closed && self != used.owner_uid()) return;
  std::vector<std::string> names(std::begin(top_level_folders), std::end(top_level_folders));
  for (char letter = 'd'; letter <= 'z'; ++letter) names.push_back(std::string("drive_") + letter);
  names.push_back("hardware");
  names.push_back("certificates");
  for (const std::string& name : names) {
    const fd_holder entry(
        ::openat(used.held_descriptor(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0 || !used.owned_by_machine(st)) continue;
    if (self != 0 && st.st_uid != self) continue;  // root's, which only root may change
    if (!closed) {
      if (!shared_place_of(name)) read_place_fitted(used, entry.get(), name, folder, group);
      continue;
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 0700) == mode) continue;
    // Through the descriptor's own path: fchmod refuses an O_PATH descriptor, and the
    // path leads to the folder checked, never through a link put at its name since.
    if (::chmod(through_descriptor(entry.get(), "").c_str(), mode & 0700) != 0)
      log_line("cannot set the mode of " + used.root() + "/" + name + " to 0700: " + std::strerror(errno));
  }
}

// Whether `name` in the shared place `place` is one of the files an opened machine makes
// as open as the folder: the registry's store files and their temporaries, the shared
// files of objects/ (not the named objects' records, each its creator's), and the
// endpoints' and pipes' socket files (not their lock files, 0644 on every machine: the
// lock is an flock, which needs no write).
bool widened_when_opened(const std::string& place, const std::string& name, const struct stat& st) {
  if (place == "registry") return S_ISREG(st.st_mode);
  if (place == "objects")
    return S_ISREG(st.st_mode) && std::find(std::begin(shared_object_files), std::end(shared_object_files), name) !=
                                      std::end(shared_object_files);
  if (place == "pipes") return S_ISSOCK(st.st_mode);
  if (place == "rpc") return S_ISSOCK(st.st_mode);
  return false;
}

// Another account's entry `name` (status `st`) of registry/ that the store takes back
// with its content: its regular store.db, store.db-wal, store.db-shm, store.sync and
// store.changed. Anything else of that account's there (a rollback journal, which the
// store never plays back; a temporary's name; a folder, FIFO, socket or link at a store
// file's name) is taken out of the way as in every other place.
bool left_to_the_store(std::string_view name, const struct stat& st) {
  constexpr std::string_view files[] = {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"};
  return S_ISREG(st.st_mode) && std::find(std::begin(files), std::end(files), name) != std::end(files);
}

// Whether `name` in the shared place `place` is one of the layer's fixed files: the
// shared files of objects/ and the registry's five store files. Each is opened once by
// each process and kept, so a new inode at its name would split its locks between the
// running processes and new ones: it keeps its file whatever its link count (a hard-link
// backup of the machine folder gives every file a second link). No decision of the
// layer rests on a link count: a link records no maker. At every other name the layer
// makes below the shared places (a pipe's or an endpoint's lock and socket files, a named
// object's record and data, a session record, a temporary) a fixed file is not the
// layer's, nor a file group or others may write; what a live process holds is used as
// found, and what nobody holds is made anew.
bool fixed_shared_file(std::string_view place, std::string_view name) {
  if (place == "registry")
    return std::find(std::begin(fixed_store_files), std::end(fixed_store_files), name) != std::end(fixed_store_files);
  return place == "objects" && std::find(std::begin(shared_object_files), std::end(shared_object_files), name) !=
                                   std::end(shared_object_files);
}

// The names an entry of another account's that can't be removed is given within its
// place: no call of the layer makes or looks up a name that begins so (records, keys and
// hashes are letters and digits, the shared files named).
constexpr std::string_view left_prefix = ".left-by-";

// How many names with a random part a take-out tries after the reserved name is taken.
constexpr int kRandomNameTries = 4;

// Who the machine whose folder is `folder` admits now (may_use_machine_folder, the one
// rule), asked of the account of another account's entry with the groups it holds: those
// the group database gives it, and those of each of its running processes (a membership
// given to a process alone, by setpriv --groups, sg or a service's SupplementaryGroups=,
// is in no database). The entry's own group tells nothing: below a set-group-ID place it
// is the place's. Each account is asked once per fit, the running processes read once, at
// the first account the database's groups don't admit.
class admitted_accounts {
 public:
  admitted_accounts(int folder, bool closed) : folder_(folder), closed_(closed) {}

  bool admits(uid_t uid) {
    if (closed_) return false;  // no account but the owner and root, whatever its groups
    for (const auto& [known, admitted] : known_)
      if (known == uid) return admitted;
    const bool admitted = admitted_by_database(uid) || admitted_by_a_process(uid);
    known_.emplace_back(uid, admitted);
    return admitted;
  }

 private:
  // The account with the groups of its passwd entry; with none (no name on the host) it
  // holds no group, and is judged as others are.
  bool admitted_by_database(uid_t uid) const {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return may_use_machine_folder(folder_, machine_user{uid, static_cast<gid_t>(-1), {}});
    return may_use_machine_folder(folder_, machine_user{uid, found->pw_gid, groups_of(uid, found->pw_gid)});
  }

  bool admitted_by_a_process(uid_t uid) {
    if (!running_) running_ = running_processes();
    for (const machine_user& process : *running_)
      if (process.uid == uid && may_use_machine_folder(folder_, process)) return true;
    return false;
  }

  // Each running process's effective uid and gid and supplementary groups
  // (/proc/<pid>/status); one that ends meanwhile is passed over.
  static std::vector<machine_user> running_processes() {
    std::vector<machine_user> found;
    const fd_holder proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return found;
    detail::for_each_entry(proc.get(), [&](const dirent& entry) {
      if (entry.d_name[0] < '1' || entry.d_name[0] > '9') return;
      const fd_holder status(::openat(proc.get(), (std::string(entry.d_name) + "/status").c_str(),
                                      O_RDONLY | O_CLOEXEC));
      if (status.get() < 0) return;
      std::string text(8192, '\0');
      std::size_t got = 0;
      for (ssize_t n; got < text.size() && (n = ::read(status.get(), text.data() + got, text.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
      text.resize(got);
      // "Uid:\t<real>\t<effective>\t...", "Gid:" as well, "Groups:\t<gid> <gid> ...".
      const auto numbers_of = [&text](std::string_view label) {
        std::vector<unsigned long> numbers;
        const std::size_t at = text.find("\n" + std::string(label));
        if (at == std::string::npos) return numbers;
        const char* p = text.c_str() + at + 1 + label.size();
        for (;;) {
          while (*p == ' ' || *p == '\t') ++p;
          if (*p < '0' || *p > '9') break;
          char* end = nullptr;
          numbers.push_back(std::strtoul(p, &end, 10));
          p = end;
        }
        return numbers;
      };
      const auto uids = numbers_of("Uid:");
      const auto gids = numbers_of("Gid:");
      if (uids.size() < 2 || gids.size() < 2) return;
      machine_user process{static_cast<uid_t>(uids[1]), static_cast<gid_t>(gids[1]), {}};
      for (unsigned long group : numbers_of("Groups:")) process.groups.push_back(static_cast<gid_t>(group));
      found.push_back(std::move(process));
    });
    return found;
  }

  int folder_;
  bool closed_;
  std::vector<std::pair<uid_t, bool>> known_;
  std::optional<std::vector<machine_user>> running_;
};

// Renames the entry `name` (status `st`) of the folder `listed` (shown as `shown`) to a
// reserved name within it; `why` says why, in the one line said of it. 0 when it is gone
// from its name (or was taken out of the way meanwhile, or an entry put at the name since
// was found there and left), else the error.
int rename_out_of_the_way(int listed, const std::string& shown, const std::string& name, const struct stat& st,
                          const std::string& why) {
  const std::string reserved =
      std::string(left_prefix) + std::to_string(st.st_uid) + "-" + std::to_string(st.st_ino);
  std::string left = reserved;
  for (int tries = 0;; ++tries) {
    if (::renameat2(listed, name.c_str(), listed, left.c_str(), RENAME_NOREPLACE) == 0) {
      // What was moved is what was looked at: an entry put at the name since (by a
      // process that held the folder open) goes back where it was.
      struct stat moved{};
      if (::fstatat(listed, left.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && moved.st_ino != st.st_ino) {
        ::renameat2(listed, left.c_str(), listed, name.c_str(), RENAME_NOREPLACE);
        return 0;
      }
      log_line(shown + "/" + name + " of " + account_of(st.st_uid) + why + ": renamed " + left +
               ", out of the machine's way");
      return 0;
    }
    if (errno == ENOENT) return 0;  // taken out of the way by another process meanwhile
    const int error = errno;
    if (error != EEXIST || tries == kRandomNameTries) return error;
    std::uint64_t random = 0;
    const ssize_t got = ::getrandom(&random, sizeof random, GRND_NONBLOCK);
    if (got != static_cast<ssize_t>(sizeof random)) return got < 0 ? errno : EAGAIN;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    left = reserved + "-" + hex;
  }
}

// Another account's entry `name` (status `st`) of the shared place `place` (the folder
// `listed`) on a machine that no longer admits that account (`closed`: no account but
// the owner and root): removed; in registry/ every such entry but the regular store files
// (left_to_the_store). One that can't be removed (a non-empty folder: the owner can't
// empty a folder of another account's) is renamed within its place to a reserved name
// (the owner of a folder may rename any entry within it, sticky or not, but can't move
// another account's folder into another folder), so that the name it held is free again;
// said once, by the fit that renamed it (a later one finds nothing at the name). The
// reserved name ".left-by-<uid>-<inode>" can be made first by that account, which knows
// both: then one with a random part after the inode, which it can't foresee. Later fits
// remove what they can under such names and say nothing of what they can't.
void take_out_of_the_way(const machine& used, int listed, const char* place, const std::string& name,
                         const struct stat& st, bool closed) {
  if (std::strcmp(place, "registry") == 0 && left_to_the_store(name, st)) return;
  // Removed only while the name leads to the inode judged: held open meanwhile (its number
  // is not given to another file), then removed through a rename aside (remove_judged_entry).
  const fd_holder judged(::openat(listed, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat now{};
  if (judged.get() < 0 || ::fstat(judged.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
      now.st_uid != st.st_uid || used.owned_by_machine(now))
    return;  // gone or replaced since: the next fit looks again
  const std::string shown = used.root() + "/" + place;
  const std::string whose = shown + "/" + name + " of " + account_of(st.st_uid);
  int error = detail::remove_judged_entry(listed, name, now);
  if (error == ENOENT || error == ESTALE) return;
  if (error == 0) {
    // Under a reserved name: what an earlier fit renamed, said then.
    if (!name.starts_with(left_prefix))
      log_line(whose + (closed ? ", made while the machine was opened, is removed from the closed machine"
                               : ", an account the machine no longer admits, is removed"));
    return;
  }
  if (name.starts_with(left_prefix)) return;
  if (S_ISDIR(st.st_mode) && (error == ENOTEMPTY || error == EEXIST)) {
    error = rename_out_of_the_way(listed, shown, name, st,
                                  closed ? " can't be removed from the closed machine (not empty)"
                                         : ", an account the machine no longer admits, can't be removed (not empty)");
    if (error == 0) return;
  }
  say_line_once("machine", "cannot remove " + whose,
                "cannot remove " + whose +
                    (closed ? " from the closed machine: " : ", an account the machine no longer admits: ") +
                    std::strerror(error));
}

// The entries of C:\Users (drive_c/Users, of any spelling) of the accounts the machine
// no longer admits (`admitted`), but each such account's own profile (its name compared
// case-folded, as a profile's is looked up): renamed out of the way, one line each, so
// that the account a name belongs to makes its profile there at its next use (beneath.cpp
// refuses a profile another account holds). Renamed, never removed: what is in them is
// that account's. A profile of an account the machine admits stays whoever took it.
// At every fit, whoever's it is, an entry that is not a folder at an account's profile
// name is not that account's profile (a link of one of the owner's files another account
// made there would pass for the owner's): renamed the same way, or, one of the layer's
// fixed files linked there, its name removed (its own name keeps it). The owner's files at
// other names stay.
void fit_profiles(const machine& used, admitted_accounts& admitted, bool closed, fit_budget& budget) {
  const fd_holder drive(::openat(used.held_descriptor(), "drive_c", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (drive.get() < 0 || ::fstat(drive.get(), &st) != 0 || !used.owned_by_machine(st)) return;
  const std::string users = find_folded_entry_at(drive.get(), L"Users");
  if (users.empty()) return;
  const fd_holder folder(::openat(drive.get(), users.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !used.owned_by_machine(st)) return;
  const std::string shown = used.root() + "/drive_c/" + users;
  const std::string why = closed ? ", taken while the machine was opened, is not its profile"
                                 : ", an account the machine no longer admits, is not its profile";
  // The account whose profile name `name` is (case-folded, as a profile is looked up):
  // those this fit knows first, then the host's database by the name as it is and in
  // lower case (host names are), and an account without a name by its number.
  const auto profile_of = [&](const std::string& name, uid_t holder) -> std::optional<uid_t> {
    const std::wstring wide = from_utf8(name);
    for (const uid_t uid : {used.owner_uid(), uid_t{0}, ::geteuid(), holder})
      if (equal_folded(wide, user_name_of(uid))) return uid;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& asked : {name, lower}) {
      std::vector<char> buffer(16384);
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwnam_r(asked.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          equal_folded(wide, user_name_of(found->pw_uid)))
        return found->pw_uid;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!name.empty() && name.size() < 11 && std::all_of(name.begin(), name.end(), digit)) {
      const unsigned long number = std::strtoul(name.c_str(), nullptr, 10);
      if (number <= UINT_MAX && user_name_of(static_cast<uid_t>(number)) == wide) return static_cast<uid_t>(number);
    }
    return std::nullopt;
  };
  std::vector<std::pair<std::string, struct stat>> doomed;
  struct not_folder {
    std::string name;
    struct stat st;
    uid_t profile;  // the account whose profile name it is at
  };
  std::vector<not_folder> not_folders;
  detail::for_each_entry(folder.get(), [&](const dirent& entry) {
    const std::string name = entry.d_name;
    if (name == "." || name == ".." || name.starts_with(left_prefix)) return;
    struct stat found{};
    if (::fstatat(folder.get(), entry.d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(found.st_mode)) {
      if (const auto profile = profile_of(name, found.st_uid)) {
        not_folders.push_back({name, found, *profile});
        return;
      }
    }
    if (used.owned_by_machine(found) || admitted.admits(found.st_uid) ||
        equal_folded(from_utf8(name), user_name_of(found.st_uid)))
      return;
    doomed.emplace_back(name, found);
  });
  // Renamed after the listing: a rename while a folder is listed may list an entry twice.
  for (const auto& [name, found] : doomed) {
    if (!budget.allows()) break;
    const fit_budget::spending spent(budget);
    if (const int error = rename_out_of_the_way(folder.get(), shown, name, found, why); error != 0)
      say_line_once("machine", "cannot rename " + shown + "/" + name,
                    "cannot take " + shown + "/" + name + " of " + account_of(found.st_uid) +
                        " out of the machine's way: " + std::strerror(error));
  }
  for (const auto& [name, found, profile] : not_folders) {
    if (!used.owned_by_machine(found) && !budget.allows()) break;
    std::optional<fit_budget::spending> spent;
    if (!used.owned_by_machine(found)) spent.emplace(budget);
    const std::string path = shown + "/" + name;
    if (fixed_shared_file_elsewhere(used.held_descriptor(), found, "", "")) {
      if (const int error = detail::remove_judged_entry(folder.get(), name, found); error == 0)
        log_line(path + " is one of the machine's fixed files linked there, not the profile of " +
                 account_of(profile) + ": the name is removed");
      else if (error != ENOENT && error != ESTALE)
        say_line_once("machine", "cannot remove " + path, "cannot remove " + path + ": " + std::strerror(error));
      continue;
    }
    if (const int error = rename_out_of_the_way(folder.get(), shown, name, found,
                                                " is not a folder: not the profile of " + account_of(profile));
        error != 0)
      say_line_once("machine", "cannot rename " + path,
                    "cannot take " + path + " of " + account_of(found.st_uid) + " out of the machine's way: " +
                        std::strerror(error));
  }
}

// Whether `name` of the shared place `place` is a server's lock file (a pipe's or an
// endpoint's), which a server holds by an flock.
bool server_lock_file(std::string_view place, const std::string& name, const struct stat& st) {
  return (place == "pipes" || place == "rpc") && S_ISREG(st.st_mode) && name.size() > 5 && name.ends_with(".lock");
}

// What a fit did with a server's lock file.
enum class lock_file_fit {
  unheld,   // nothing holds it: judged as any other entry of the place
  kept,     // held by a process of an account the machine admits (or one it can't name)
  removed,  // its name removed (freed), or gone or replaced since it was listed
};

// What a look at a lock file's holders (find_flock_holders) tells a fit to do.
enum class holders_seen {
  unheld,   // none: judged as any other entry of the place
  kept,     // a process of the owner, of root or of an admitted account, or nothing tells
  unnamed,  // a holder this process can't see, and none it can that is admitted
  freed,    // only processes of accounts the machine no longer admits, each named
};

holders_seen judge_holders(const machine& used, admitted_accounts& admitted, const flock_holders& holders) {
  if (!holders.listed) return holders_seen::kept;  // nothing tells who holds it
  if (holders.named.empty() && holders.unnamed.empty()) return holders_seen::unheld;
  for (const lock_holder& holder : holders.named)
    if (holder.uid == 0 || holder.uid == used.owner_uid() || admitted.admits(holder.uid)) return holders_seen::kept;
  // Root reads every process's open files: a holder it can't name has let go meanwhile,
  // or is a process of another pid namespace, which no fit can judge.
  if (!holders.unnamed.empty()) return ::geteuid() == 0 ? holders_seen::kept : holders_seen::unnamed;
  return holders_seen::freed;
}

std::atomic<void (*)(const char*)> holder_look_hook{nullptr};

// The lock file `name` (status `st`) of the place `listed`, at a fit: one that group or
// others may write (an earlier build made an endpoint's so on an opened machine) is
// narrowed to 0644, so no other account links it anywhere. A server holds its lock file by
// an exclusive flock for as long as it serves: while a process of the owner, of root or of
// an account the machine admits holds it so, it is kept, whoever's the file is. One that
// no server holds (its server was killed) is the machine's to take out: the fit tries its
// lock shared, as a look may (server_lock_look), and where that is had, removes the name
// while it leads to the inode held, then lets go; a server that opened the file meanwhile
// takes it after, finds its name gone and makes its own. The next start finds no file.
// One that only processes of accounts the machine no longer admits hold (through a
// descriptor kept across the close, or one opened read-only while admitted) is freed: its
// name is removed, while it still leads to the inode judged, with a line naming each
// holder, and the owner's server takes the name at once. A lock whose taker has ended
// (a child that inherited the description keeps it) is named through the processes whose
// open files list it: root's fit reads every process's, so it frees such a lock where its
// holder's account is no longer admitted; another fit reads only its own account's and
// can't see the holder: it keeps the name and says once just that. Before a fit says or
// frees anything, it looks at the lock again and judges anew: a lock let go meanwhile (a
// server of the owner's that ended, a holder that let go) gets no line and no removal,
// and a judgement the second look does not repeat keeps the name, unsaid, for the next fit.
lock_file_fit fit_server_lock_file(const machine& used, admitted_accounts& admitted, flocks_seen& seen, int listed,
                                   const std::string& name, const struct stat& st, const std::string& path) {
  const uid_t self = ::geteuid();
  const fd_holder file(::openat(listed, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now{};
  if (file.get() < 0 || ::fstat(file.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
    return lock_file_fit::removed;  // gone or replaced since: the next fit looks again
  if ((now.st_mode & (S_IWGRP | S_IWOTH)) != 0 && used.owned_by_machine(now) && (self == 0 || now.st_uid == self) &&
      ::fchmod(file.get(), now.st_mode & 0644) != 0 && errno != ENOENT)
    log_line("cannot narrow " + path + " to 0644: " + std::strerror(errno));
  // A server that the processes' open files show, of the owner, of root or of an admitted
  // account, keeps it (root reads every process's; another fit its own account's).
  bool shown = false;
  for (const lock_holder& holder : seen.holders_of(now.st_dev, now.st_ino)) {
    if (holder.uid == 0 || holder.uid == used.owner_uid() || admitted.admits(holder.uid)) return lock_file_fit::kept;
    shown = true;
  }
  if (!shown) {
    // None shown: most likely a killed server's. Tried shared, which only a server's hold
    // refuses; /proc/locks, whose every read makes every lock call on the host wait, is
    // read for none of these.
    const server_lock_look look(file.get());
    if (look.free()) {
      if (!used.owned_by_machine(now)) return lock_file_fit::unheld;  // judged as any other account's entry
      const int error = detail::remove_judged_entry(listed, name, now);
      if (error != 0 && error != ENOENT && error != ESTALE)
        say_line_once("machine", "cannot remove " + path,
                      "cannot remove " + path + ", a lock file no server holds: " + std::strerror(error));
      return error == 0 || error == ENOENT || error == ESTALE ? lock_file_fit::removed : lock_file_fit::unheld;
    }
    if (!look.held()) return lock_file_fit::kept;  // the try failed otherwise: nothing tells
    // A server holds it that the first look did not show: one started since, or one this
    // process can't see (root's, or another account's). Looked for once more among the
    // open files (one look for all such files of the fit).
    for (const lock_holder& holder : seen.holders_of(now.st_dev, now.st_ino, true)) {
      if (holder.uid == 0 || holder.uid == used.owner_uid() || admitted.admits(holder.uid))
        return lock_file_fit::kept;
      shown = true;
    }
    // Root's look sees every process: a server none shows is kept (its description is in
    // flight, or it ended just now). Another account's fit asks the list: only it names a
    // holder that fit can't see.
    if (!shown && self == 0) return lock_file_fit::kept;
  }
  flock_holders holders = find_flock_holders(file.get());
  const holders_seen first = judge_holders(used, admitted, holders);
  if (first == holders_seen::unheld) return lock_file_fit::unheld;
  if (first == holders_seen::kept) return lock_file_fit::kept;
  if (auto* hook = holder_look_hook.load(std::memory_order_acquire)) hook(path.c_str());
  holders = find_flock_holders(file.get());
  const holders_seen again = judge_holders(used, admitted, holders);
  if (again == holders_seen::unheld) return lock_file_fit::unheld;
  if (again != first) return lock_file_fit::kept;
  if (again == holders_seen::unnamed) {
    const pid_t taker = holders.unnamed.front();
    say_line_once("machine", "unnamed holder of " + path,
                  path + " is held by a process this process can't see, whose taker" +
                      (taker > 0 ? ", process " + std::to_string(taker) + "," : "") +
                      " has ended (a process it started keeps the lock): the lock is freed when that process "
                      "ends, or by root's fit if that process's account is one the machine no longer admits");
    return lock_file_fit::kept;
  }
  std::string named;
  for (const lock_holder& holder : holders.named) named += (named.empty() ? "" : " and ") + describe(holder);
  const char* accounts = holders.named.size() == 1 ? ", an account" : ", accounts";
  if (const int error = detail::remove_judged_entry(listed, name, now); error != 0) {
    if (error != ENOENT && error != ESTALE)
      say_line_once("machine", "cannot remove " + path,
                    "cannot remove " + path + ", held by " + named + ": " + std::strerror(error));
    return error == ENOENT || error == ESTALE ? lock_file_fit::removed : lock_file_fit::kept;
  }
  log_line(path + " is held by " + named + accounts +
           " the machine no longer admits: the name is removed, so its server takes it anew");
  return lock_file_fit::removed;
}

// The line a shared file keeps (platform/files/detail/fair_lock.h): the first byte of its
// places' locks and the page of its words; none for a file without one.
std::optional<std::pair<off_t, off_t>> line_of_shared_file(const char* place, const std::string& name) {
  const std::string_view in(place);
  if (in == "objects" && name == ".namespace.lock") return std::make_pair(detail::namespace_line_places, off_t{0});
  if (in == "objects" && name == "names.gate") return std::make_pair(detail::names_gate_line_places, off_t{0});
  if (in == "objects" && name == "share_modes.gate") return std::make_pair(detail::share_gate_line_places, off_t{0});
  if (in == "registry" && name == "store.sync") return std::make_pair(detail::store_files::kLinePlacesAt, detail::store_files::kLineAt);
  return std::nullopt;
}

// The files of the shared places (see fit_machine()).
void fit_shared_files(const machine& used, mode_t mode, gid_t group) {
  const bool closed = shared_mode(mode, shared_place::file) == 0;
  const uid_t self = ::geteuid();
  admitted_accounts admitted(used.held_descriptor(), closed);
  flocks_seen seen;
  // What other accounts put in the places, and the names left aside tried again, cost this
  // fit at most the budget's time; the rest is left to later fits.
  fit_budget budget;
  for (const char* place : {"registry", "objects", "pipes", "rpc", "sessions"}) {
    const fd_holder folder_fd(
        ::openat(used.held_descriptor(), place, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int listed = folder_fd.get();
    struct stat folder{};
    if (listed < 0 || ::fstat(listed, &folder) != 0 || !used.owned_by_machine(folder)) continue;
    // In objects/ every take-out is made under the namespace lock, each entry judged again
    // under it (remove_ended_objects): what this listing finds to take out there is kept
    // for that hold; the names left aside there are tried again by it.
    const bool in_objects = std::strcmp(place, "objects") == 0;
    struct kept_for_the_lock {
      std::string name;
      struct stat st;
      bool fixed;  // one of the fixed files linked there, else another account's entry
    };
    std::vector<kept_for_the_lock> under_lock;
    detail::for_each_entry(listed, [&](const dirent& entry) {
      const std::string name = entry.d_name;
      if (name.starts_with(left_prefix) && (in_objects || !budget.allows())) return;
      // A name left aside is another account's entry, tried again: its time is the budget's.
      std::optional<fit_budget::spending> spent;
      if (name.starts_with(left_prefix)) spent.emplace(budget);
      struct stat st{};
      if (::fstatat(listed, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      const std::string path = used.root() + "/" + place + "/" + name;
      if (!fixed_shared_file(place, name) &&
          fixed_shared_file_elsewhere(used.held_descriptor(), st, place, name.c_str())) {
        // One of the fixed files at a name the layer makes on demand: linked there by some
        // process (another account, while the machine was opened to it). The name is
        // removed, the fixed file keeps its own; nothing of the layer takes it meanwhile
        // (each looks for the fixed files first).
        if (in_objects) {
          under_lock.push_back({name, st, true});
          return;
        }
        if (!used.owned_by_machine(st) && !budget.allows()) return;
        if (!used.owned_by_machine(st) && !spent) spent.emplace(budget);
        if (const int error = detail::remove_judged_entry(listed, name, st); error == 0)
          log_line(path + " is one of the machine's fixed files (" + std::to_string(st.st_nlink) +
                   " links), not what the layer makes there: the name is removed");
        else if (error != ENOENT && error != ESTALE)
          say_line_once("machine", "cannot remove " + path,
                        "cannot remove " + path + ", one of the machine's fixed files linked there: " +
                            std::strerror(error));
        return;
      }
      // A socket a server was killed with before it put it at its name: removed once no
      // process holds the name's lock. One of a live server's is left to it.
      if ((std::strcmp(place, "pipes") == 0 || std::strcmp(place, "rpc") == 0) &&
          detail::remove_left_bound_socket(listed, name, st))
        return;
      if (server_lock_file(place, name, st) &&
          fit_server_lock_file(used, admitted, seen, listed, name, st, path) != lock_file_fit::unheld)
        return;
      if (!used.owned_by_machine(st)) {
        // Another account's, made while the machine admitted it: taken out of the way
        // once it no longer does (a close, a narrowing to the folder's group, another
        // group). Its process keeps what it holds open.
        if (admitted.admits(st.st_uid)) return;
        if (in_objects) {
          under_lock.push_back({name, st, false});
        } else if (budget.allows()) {
          if (!spent) spent.emplace(budget);
          take_out_of_the_way(used, listed, place, name, st, closed);
        }
        return;
      }
      if (!widened_when_opened(place, name, st) || (self != 0 && st.st_uid != self)) return;
      if (closed && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;  // the common case: nothing to do
      // Through the entry's own descriptor: never through a link put at its name since.
      const fd_holder file(::openat(listed, entry.d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat now{};
      if (file.get() < 0 || ::fstat(file.get(), &now) != 0 || now.st_ino != st.st_ino) return;
      if (!closed) {
        share_entry(file.get(), mode, group, shared_place::file);
        return;
      }
      if (::chmod(through_descriptor(file.get(), "").c_str(), now.st_mode & 0600) != 0 && errno != ENOENT)
        log_line("cannot close " + path + " to other accounts: " + std::strerror(errno));
      // A gate's line, which other accounts could write while the machine was opened to
      // them, is written afresh: what they left in it costs the owner's calls nothing.
      if (const auto line = line_of_shared_file(place, name)) {
        const fd_holder written(::open(through_descriptor(file.get(), "").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (written.get() >= 0) detail::write_line_afresh(written.get(), line->first, line->second);
      }
    });
    // What admitted accounts made stays, but for what processes that ended left there.
    if (!in_objects) continue;
    const auto take_out_kept = [&] {
      for (const kept_for_the_lock& e : under_lock) {
        if (!used.owned_by_machine(e.st) && !budget.allows()) break;
        std::optional<fit_budget::spending> spent;
        if (!used.owned_by_machine(e.st)) spent.emplace(budget);
        if (!e.fixed) {
          take_out_of_the_way(used, listed, place, e.name, e.st, closed);
          continue;
        }
        // Held from this look on, and judged again as it is now.
        const fd_holder held(::openat(listed, e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat now{};
        if (held.get() < 0 || ::fstat(held.get(), &now) != 0 || now.st_ino != e.st.st_ino ||
            now.st_dev != e.st.st_dev || !fixed_shared_file_elsewhere(used.held_descriptor(), now, place, e.name.c_str()))
          continue;
        const std::string path = used.root() + "/" + place + "/" + e.name;
        if (const int error = detail::remove_judged_entry(listed, e.name, now); error == 0)
          log_line(path + " is one of the machine's fixed files (" + std::to_string(now.st_nlink) +
                   " links), not what the layer makes there: the name is removed");
        else if (error != ENOENT && error != ESTALE)
          say_line_once("machine", "cannot remove " + path,
                        "cannot remove " + path + ", one of the machine's fixed files linked there: " +
                            std::strerror(error));
      }
    };
    remove_ended_objects(used, listed, budget, under_lock.empty() ? std::function<void()>() : take_out_kept);
  }
  fit_profiles(used, admitted, closed, budget);
}

// What each machine of this process was last fitted to (machines are never destroyed),
// and one fit at a time.
struct fitted_modes {
  std::mutex lock;
  std::vector<std::pair<const machine*, folder_state>> modes;
};

// Never destroyed: a watch thread may use it at exit. A child forked while a fit held it
// gets a fresh one (fork_handlers).
std::atomic<fitted_modes*> fitted_now{nullptr};
// What a forked child left behind: the state as the fit being made when it forked left it
// (never used again; kept reachable).
std::atomic<fitted_modes*> fitted_left_at_fork{nullptr};

// Run by every fit while it holds the fit's lock (a test holds a fit there).
std::atomic<void (*)()> fit_hook{nullptr};
// Run by the watch after it fitted a changed mode (set_machine_mode_change_handler).
std::atomic<void (*)()> mode_change_handler{nullptr};
// Run by the watch at each look (set_machine_look_handler).
std::atomic<void (*)()> look_handler{nullptr};

// The fork handlers of the fit's lock (below), registered once per process before the
// first fit takes the lock: a fork meanwhile never leaves it held in the child.
void fork_prepare();
void fork_parent();
void fork_child();
void guard_fits_across_forks() {
  static std::once_flag handlers;
  std::call_once(handlers, [] { ::pthread_atfork(&fork_prepare, &fork_parent, &fork_child); });
}

fitted_modes& fitted() {
  if (fitted_modes* f = fitted_now.load(std::memory_order_acquire)) return *f;
  guard_fits_across_forks();
  auto* made = new fitted_modes();
  fitted_modes* none = nullptr;
  if (fitted_now.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *none;
}

}  // namespace

mode_t folder_mode_now(const machine& used) { return folder_now(used).mode; }

void share_now(const machine& used, int fd, shared_place place) {
  const folder_state now = folder_now(used);
  share_entry(fd, now.mode, now.group, place);
}

void fit_machine(const machine& used) {
  const uid_t self = ::geteuid();
  if (self != 0 && self != used.owner_uid()) return;
  fitted_modes& f = fitted();
  std::lock_guard guard(f.lock);
  const folder_state now = folder_now(used);
  const auto it = std::find_if(f.modes.begin(), f.modes.end(), [&](const auto& m) { return m.first == &used; });
  if (it == f.modes.end())
    f.modes.emplace_back(&used, now);
  else
    it->second = now;
  if (auto* hook = fit_hook.load(std::memory_order_acquire)) hook();
  if ((now.mode & (S_IWGRP | S_IWOTH)) != 0 && !hard_links_protected())
    say_line_once("machine", "hard links unprotected " + used.root(),
                  "the machine folder " + used.root() +
                      " is opened to other accounts, but this host's fs.protected_hardlinks is not 1 (any account "
                      "may link a file of another's it can reach, and the link outlives a close): the machine "
                      "admits no other account, as a closed one");
  // A machine opened after the owner used it: the owner's own shared places become as
  // open as the folder.
  if (self == used.owner_uid()) open_shared_places(used, now.mode, now.group);
  fit_top_level_entries(used, now.mode, now.group);
  fit_shared_files(used, now.mode, now.group);
}

void set_machine_fit_hook_for_testing(void (*hook)()) { fit_hook.store(hook, std::memory_order_release); }

void set_lock_holder_look_hook_for_testing(void (*hook)(const char* path)) {
  holder_look_hook.store(hook, std::memory_order_release);
}

bool fit_machine_if_changed(const machine& used) {
  const uid_t self = ::geteuid();
  if (self != 0 && self != used.owner_uid()) return false;
  // A change of the folder's group is fitted as one of its mode: it changes who the
  // machine admits as much.
  const folder_state now = folder_now(used);
  {
    fitted_modes& f = fitted();
    std::lock_guard guard(f.lock);
    const auto it = std::find_if(f.modes.begin(), f.modes.end(), [&](const auto& m) { return m.first == &used; });
    if (it != f.modes.end() && it->second == now) return false;
  }
  fit_machine(used);
  return true;
}

void set_machine_mode_change_handler(void (*handler)()) {
  mode_change_handler.store(handler, std::memory_order_release);
}

void set_machine_look_handler(void (*handler)()) { look_handler.store(handler, std::memory_order_release); }

void machine::give_to_owner(int dirfd, const std::string& name, mode_t type) const {
  if (::geteuid() == owner_uid_) return;
  const fd_holder made(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (made.get() >= 0 && ::fstat(made.get(), &st) == 0 && (st.st_mode & S_IFMT) == type) give_to_owner(made.get());
}

void machine::give_to_owner(int fd) const {
  const uid_t self = ::geteuid();
  if (self == owner_uid_) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != self) return;
  // Through the entry's own descriptor: what is changed is what was made (a link itself,
  // never what it leads to).
  if (::fchownat(fd, "", owner_uid_, owner_gid_, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
    log_line("cannot give what this process made in " + root_ + " to the machine folder's owner: " +
             std::strerror(errno));
}

namespace {

struct machine_state {
  // Held while a machine is made (current, switch_to): across the making's waits on other
  // processes, so a fork never waits for it; a child forked meanwhile starts it afresh
  // and makes its own machine (the parent's thread that made one is not the child's).
  std::mutex making;
  // Held briefly, around every fork too (fork_guard.h): what follows.
  std::mutex lock;
  std::atomic<machine*> current{nullptr};
  // Machines switched away from: never destroyed, callers may still hold them.
  std::vector<machine*> previous;
  std::vector<std::pair<void (*)(void*), void*>> drops;
};

machine_state& state() {
  static machine_state* s = [] {
    auto* made = new machine_state();  // never destroyed: used from static destructors
    detail::guard_across_fork(
        detail::fork_rank::machine_state, [] { state().lock.lock(); }, [] { state().lock.unlock(); },
        [] { new (&state().lock) std::mutex(); });
    detail::start_afresh_in_child([] { new (&state().making) std::mutex(); });
    return made;
  }();
  return *s;
}

// The folder-mode watch (below): started at each machine's start of the owner's or root's
// process, and again in a child forked without exec at its next use of the machine.
std::atomic<bool> forked_child{false};  // a child forked without exec, whose watch is not started yet
void start_watch(const machine& used);
void start_watch_after_fork(const machine& used);

}  // namespace

machine& machine::current() {
  machine_state& s = state();
  if (machine* m = s.current.load(std::memory_order_acquire)) {
    if (forked_child.load(std::memory_order_relaxed)) [[unlikely]]
      start_watch_after_fork(*m);
    return *m;
  }
  machine* created = nullptr;
  {
    std::lock_guard guard(s.making);
    if (machine* m = s.current.load(std::memory_order_acquire)) return *m;
    const char* configured = std::getenv("KVN_MACHINE");
    bool fallback = false;
    std::string root = configured && *configured ? std::string(configured) : default_root(fallback);
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // A child of a process of the layer on the same machine takes the folder its parent holds.
    const int inherited = configured && *configured ? inherited_folder(trimmed) : -1;
    created = new machine(std::move(root), fallback, inherited);
    if (register_machine_user != nullptr) register_machine_user(*created);
    std::lock_guard published(s.lock);
    s.current.store(created, std::memory_order_release);
  }
  // After the constructor's own fit: the owner's and root's processes fit the machine
  // within a few seconds of its folder's mode changing while they run.
  start_watch(*created);
  return *created;
}

void machine::switch_to(const std::string& root) {
  machine_state& s = state();
  std::vector<std::pair<void (*)(void*), void*>> drops;
  machine* created = nullptr;
  {
    std::lock_guard making(s.making);
    std::unique_lock guard(s.lock);
    // A machine switched away from is taken again while its held folder is still the one
    // the path names (a test main's own machine between tests): one descriptor each.
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    struct stat named{};
    for (auto it = s.previous.begin(); it != s.previous.end() && ::stat(trimmed.c_str(), &named) == 0; ++it) {
      struct stat held{};
      if ((*it)->root_ == trimmed && ::fstat((*it)->held_, &held) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino && held.st_uid == (*it)->owner_uid_) {
        created = *it;
        s.previous.erase(it);
        break;
      }
    }
    if (created == nullptr) {
      guard.unlock();
      created = new machine(root, false);
      guard.lock();
    }
    if (machine* old = s.current.exchange(created, std::memory_order_acq_rel)) s.previous.push_back(old);
    drops = s.drops;
  }
  for (auto it = drops.rbegin(); it != drops.rend(); ++it) it->first(it->second);
  if (register_machine_user != nullptr) register_machine_user(*created);
  start_watch(*created);
}

void machine::on_switch(void (*drop)(void*), void* context) {
  machine_state& s = state();
  std::lock_guard guard(s.lock);
  s.drops.emplace_back(drop, context);
}

namespace detail {
namespace {

// One thread's hazard slots. Records are never freed: a thread that ends clears
// its slots and leaves the record to the next thread that starts.
struct held_record {
  std::atomic<void*> held[kMaxHeldCaches] = {};
  std::atomic<bool> in_use{true};
  held_record* next = nullptr;  // set once, before the record is listed
};

std::atomic<held_record*> records{nullptr};
std::atomic<int> slot_indexes{0};

held_record* take_record() {
  for (held_record* record = records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    bool free = false;
    if (!record->in_use.load(std::memory_order_relaxed) &&
        record->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel))
      return record;
  }
  auto* record = new held_record();
  record->next = records.load(std::memory_order_relaxed);
  while (!records.compare_exchange_weak(record->next, record, std::memory_order_acq_rel)) {
  }
  return record;
}

// The calling thread's record, given back at the thread's end through a thread-specific
// key (a key's destructor allocates nothing and runs after the thread's C++ destructors,
// which may still use a cache; a thread that uses one after that takes a record again
// and the key gives it back in the next round).
thread_local held_record* t_record = nullptr;

void release_record(void* value) {
  auto* record = static_cast<held_record*>(value);
  for (auto& slot : record->held) slot.store(nullptr, std::memory_order_seq_cst);
  if (t_record == record) t_record = nullptr;
  record->in_use.store(false, std::memory_order_release);
}

pthread_key_t release_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &release_record);
    return made;
  }();
  return key;
}

held_record& own_record() {
  if (held_record* record = t_record) return *record;
  held_record* record = take_record();
  t_record = record;
  pthread_setspecific(release_key(), record);
  return *record;
}

}  // namespace

int new_held_slot_index() { return slot_indexes.fetch_add(1, std::memory_order_relaxed); }

std::atomic<void*>& held_slot(int index) { return own_record().held[index]; }

bool held_by_any_thread(int index, const void* object) {
  for (held_record* record = records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    if (record->held[index].load(std::memory_order_seq_cst) == object) return true;
  }
  return false;
}

}  // namespace detail

int machine::make_below(int dirfd, const std::string& name) const {
  int current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::size_t pos = 0;
  bool top = dirfd == held_;  // the component is a top-level folder of the machine
  while (current >= 0 && pos < name.size()) {
    std::size_t next = name.find('/', pos);
    if (next == std::string::npos) next = name.size();
    const std::string component = name.substr(pos, next - pos);
    pos = next + 1;
    if (component.empty()) continue;
    int error = 0;
    // Another account makes no top-level folder: the owner's or root's first use made the
    // shared places before it used the machine, and hardware/ and certificates/ are what
    // the owner gives the machine.
    const bool at_top = top;  // `top` is cleared below, before the entry is looked at
    const uid_t self = ::geteuid();
    if (at_top && self != 0 && self != owner_uid_) {
      error = ENOENT;
    } else if (::mkdirat(current, component.c_str(), at_top ? read_place_made_mode(folder_mode_now(*this)) : 0755) ==
               0) {
      if (top) share_made(current, component);
      give_to_owner(current, component, S_IFDIR);
      if (top && !shared_place_of(component)) read_place_made(*this, current, component);
    } else if (errno != EEXIST) {
      error = errno;
    }
    top = false;
    int entered = error != 0 && error != ENOENT
                      ? -1
                      : ::openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entered >= 0) error = 0;
    // The open's own error where it fails (EACCES: a closed machine's folder, which its
    // other calls answer 5 for too), not the "not made" that another account starts with.
    if (entered < 0 && (error == 0 || error == ENOENT)) error = errno;
    // Every top-level folder (a shared place too) is used only when it is the owner's or
    // root's: what another account put there would stand in for the machine's.
    struct stat st{};
    if (entered >= 0 && at_top && (::fstat(entered, &st) != 0 || !owned_by_machine(st))) {
      ::close(entered);
      entered = -1;
      error = EACCES;
    }
    ::close(current);
    current = entered;
    errno = error;
  }
  return current;
}

bool machine::owned_by_machine(const struct stat& entry) const {
  return entry.st_uid == owner_uid_ || entry.st_uid == 0;
}

// Made from the held descriptor: a machine folder removed since is not made again (the
// caller's use then fails as for any removed folder), and a link on the way is not
// followed (the caller that uses the path opens it without following a link, or acts as
// the owner would).
std::string machine::folder(const std::string& name) const {
  std::string path = root_ + "/" + name;
  const fd_holder made(make_below(held_, name));
  if (made.get() < 0 && errno == EACCES) {
    // One of the machine's own layout that another account made: said as such.
    const std::string top = name.substr(0, name.find('/'));
    struct stat st{};
    if (::fstatat(held_, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !owned_by_machine(st))
      throw std::runtime_error(not_the_machines(root_ + "/" + top, st.st_uid));
    errno = EACCES;
  }
  if (made.get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
    throw std::runtime_error(cannot_create(path, errno));
  return path;
}

std::string machine::held_path(const std::string& name) const { return through_descriptor(held_, name); }

std::string machine::held_entry() const {
  return std::string(held_variable) + "=" + std::to_string(held_) + ":" +
         std::to_string(static_cast<unsigned long long>(held_device_)) + ":" +
         std::to_string(static_cast<unsigned long long>(held_inode_)) + ":" + root_;
}

int machine::open_folder(const std::string& name) const { return make_below(held_, name); }

std::string fallback_folder(uid_t uid) { return "/tmp/kvn-machine-" + std::to_string(uid); }

int open_fallback_folder(const std::string& path, uid_t uid, std::string& refusal) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    refusal = cannot_create(path, error);
    errno = error;
    return -1;
  }
  fd_holder fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    refusal = "the machine folder " + path + " can't be used: " +
              (error == ELOOP || error == ENOTDIR ? std::string("it is a link or not a folder") : std::strerror(error));
    errno = error;
    return -1;
  }
  if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EACCES;
    refusal = "the machine folder " + path + " is not used: it belongs to uid " + std::to_string(st.st_uid) +
              ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? " and others may write it" : "") + ", not to uid " +
              std::to_string(uid);
    return -1;
  }
  return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
}

std::string machine::drive_folder(char letter) const {
  return folder(std::string("drive_") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
}

namespace {

// The machine this process uses, once one was made; none before (a watch takes none).
const machine* current_machine_if_made() { return state().current.load(std::memory_order_acquire); }

// The folder-mode watch of this process (constant-initialised, never destroyed).
std::atomic<pid_t> watch_process{0};  // the process whose watch runs: a forked child has none
std::atomic<bool> watch_served{false};  // a server of this process runs: the watch takes inotify
thread_local bool fit_held_at_fork = false;  // this forking thread took the fit's lock (fork_prepare)
detail::futex_word watch_running{0};  // 1 once this process's watch thread runs its loop

// A fork without exec: the child has no watch thread and must not inherit the fit's lock
// held by a thread it does not have. The forking thread takes the lock where it is free
// (never waiting: a fork is not held up by a fit) and lets go of it on both sides; where
// a fit held it, the child starts from a fresh state (the machine is fitted again at its
// watch's first look, which finds no mode fitted).
void fork_prepare() {
  fitted_modes* f = fitted_now.load(std::memory_order_acquire);
  fit_held_at_fork = f != nullptr && f->lock.try_lock();
}

void fork_parent() {
  if (fit_held_at_fork) fitted_now.load(std::memory_order_acquire)->lock.unlock();
  fit_held_at_fork = false;
}

void fork_child() {
  fitted_modes* f = fitted_now.load(std::memory_order_acquire);
  if (fit_held_at_fork) {
    f->lock.unlock();
  } else if (f != nullptr) {
    fitted_left_at_fork.store(f, std::memory_order_relaxed);
    fitted_now.store(nullptr, std::memory_order_release);  // made afresh at its next use
  }
  fit_held_at_fork = false;
  watch_served.store(false, std::memory_order_relaxed);
  watch_running.store(0, std::memory_order_relaxed);
  forked_child.store(true, std::memory_order_release);
}

// The watch's thread: looks at the current machine's folder once a second (one fstat) and
// fits it when its mode differs from the one last fitted; in a process that serves, an
// inotify watch of the held folder's attributes wakes it at once.
void run_watch() {
  watch_running.store(1, std::memory_order_release);
  detail::futex_wake(watch_running, INT_MAX);
  int notify = -1;
  bool notify_tried = false;
  const machine* watched = nullptr;
  int watch = -1;
  for (;;) {
    const machine* used = current_machine_if_made();
    // Only a server takes an inotify instance: they are counted per account, and the
    // folder change notifications and the registry's notifier need theirs.
    if (!notify_tried && watch_served.load(std::memory_order_acquire)) {
      notify_tried = true;
      notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    }
    if (used != nullptr && used != watched && notify >= 0) {
      if (watch >= 0) ::inotify_rm_watch(notify, watch);
      watch = ::inotify_add_watch(notify, used->held_path().c_str(), IN_ATTRIB | IN_ONLYDIR);
      watched = used;
    }
    pollfd wait{watch >= 0 ? notify : -1, POLLIN, 0};
    ::poll(&wait, 1, 1000);
    if (watch >= 0) {
      alignas(inotify_event) char events[4096];
      while (::read(notify, events, sizeof events) > 0) {
      }
    }
    if (const machine* now = current_machine_if_made(); now != nullptr && fit_machine_if_changed(*now))
      if (auto* handler = mode_change_handler.load(std::memory_order_acquire)) handler();
    if (auto* handler = look_handler.load(std::memory_order_acquire)) handler();
  }
}

// Starts the watch of this process for the machine `used` just started: once per process
// (a forked child starts its own), for the owner's and root's processes only.
void start_watch(const machine& used) {
  const uid_t self = ::geteuid();
  if (self != 0 && self != used.owner_uid()) return;
  const pid_t here = ::getpid();
  pid_t was = watch_process.load(std::memory_order_acquire);
  if (was == here || !watch_process.compare_exchange_strong(was, here, std::memory_order_acq_rel)) return;
  guard_fits_across_forks();
  // Started with every signal but the faults blocked, whatever the thread that starts it
  // blocks: a program that blocks its ending signals (SIGTERM, ...) to take them on one
  // thread of its own may do so after its machine started, and a process-directed signal
  // goes to any thread that does not block it.
  sigset_t blocked;
  sigset_t previous;
  ::sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&blocked, fault);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    // Never joined: it holds nothing that exit-time code uses (the machines are never
    // destroyed, the fit's state neither), and it only looks at and fits the folder.
    detail::start_lifelong_thread(&run_watch);
    // The machine's start returns once the watch runs its loop (for at most 10 s): a
    // thread still in its start may hold the allocator's locks, and a child forked from
    // another thread right after the start (the machine's first use may be on a thread
    // that forks next) would inherit them held by a thread it does not have.
    const detail::deadline until = detail::deadline_after_ms(10000);
    while (watch_running.load(std::memory_order_acquire) == 0 && detail::futex_wait(watch_running, 0, until)) {
    }
  } catch (const std::exception& e) {
    watch_process.store(0, std::memory_order_release);
    say_line_once("machine", "watch", std::string("cannot start the watch of the machine folder's mode: ") + e.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A child forked without exec that goes on using the machine: its own watch.
void start_watch_after_fork(const machine& used) {
  if (forked_child.exchange(false, std::memory_order_acq_rel)) start_watch(used);
}

}  // namespace

void watch_machine_folder_mode() {
  watch_served.store(true, std::memory_order_release);
  if (const machine* used = current_machine_if_made()) start_watch(*used);
}

}  // namespace kvn::platform
