#include "platform/base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/base/case_fold.h"
#include "platform/base/utf16.h"
#include "platform/system/known_folders.h"

namespace kvn::platform {

namespace {

using detail::fd_holder;

// Links followed in one resolution, as the host allows.
constexpr int max_links = 40;

// Times an act is retried when a link took its entry's place after it was resolved.
constexpr int max_attempts = 8;

void push_front_components(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) parts.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
}

// The path below the drive's folder, or false when `mapped` names no drive.
bool below_drive(const mapped_path& mapped, std::string_view& below) {
  if (mapped.drive.empty() || mapped.host.compare(0, mapped.drive.size(), mapped.drive) != 0) return false;
  below = std::string_view(mapped.host).substr(mapped.drive.size());
  return below.empty() || below[0] == '/';
}

// One openat2 call with RESOLVE_BENEATH for the folder that holds the last component:
// the usual case of a path without links, or with relative links that stay inside.
// Returns the folder's descriptor, or -1 when the walk must decide (absolute links,
// "..", no openat2).
int parent_in_one_call(int root, std::string_view below, std::string& last) {
  std::size_t slash = below.rfind('/');
  std::string parent(below.substr(0, slash));
  last.assign(below.substr(slash + 1));
  if (last.empty() || last == "." || last == "..") return -1;
  while (!parent.empty() && parent[0] == '/') parent.erase(0, 1);
  if (parent.empty()) return ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, parent.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Resolves component by component from the drive's descriptor. Each component is
// opened with O_NOFOLLOW; a link is read through its own descriptor, so the link
// judged is the link followed.
int walk(int root, const std::string& drive, std::string_view below, bool follow_last, drive_entry& out) {
  std::vector<fd_holder> folders;  // the folders entered below the root
  auto current = [&] { return folders.empty() ? root : folders.back().get(); };
  std::deque<std::string> pending;
  push_front_components(pending, below);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.empty()) return EXDEV;
      folders.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (last && !follow_last) {
      out.folder = ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
      out.name = std::move(name);
      return out.folder < 0 ? errno : 0;
    }
    fd_holder entry(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      if (last && errno == ENOENT) {
        out.folder = ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
        out.name = std::move(name);
        return out.folder < 0 ? errno : 0;
      }
      return errno;
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links) return ELOOP;
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return n < 0 ? errno : ENAMETOOLONG;
      std::string_view link(target, static_cast<std::size_t>(n));
      if (link[0] == '/') {
        // Absolute: only into the drive's own folder, taken from its root again.
        if (link.compare(0, drive.size(), drive) != 0 || (link.size() > drive.size() && link[drive.size()] != '/'))
          return EXDEV;
        link.remove_prefix(drive.size());
        folders.clear();
      }
      push_front_components(pending, link);
      continue;
    }
    if (last) {
      out.folder = ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
      out.name = std::move(name);
      return out.folder < 0 ? errno : 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    folders.push_back(std::move(entry));
  }
  // The path ended at a folder: the drive's root, or one named through a link or "..".
  out.folder = ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
  out.name = ".";
  return out.folder < 0 ? errno : 0;
}

bool reads_only(int flags) { return !(flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)); }

// Opens are made with O_NONBLOCK so that a FIFO placed where a file is expected can't
// hold the open until a peer comes. A regular file or folder then gets the caller's
// own flags back; anything else keeps O_NONBLOCK, so its reads and writes never wait
// either.
int settle_blocking(int fd, int flags) {
  if (fd < 0 || (flags & O_NONBLOCK) || (flags & O_PATH)) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// An account's profile (C:\Users\<name>) is used only when it is that account's (for the
// machine folder's owner and root: the owner's or root's, as root gives what it makes to
// the owner). One another account made first (C:\Users lets every account of an opened
// machine make a folder there) would hold this account's files where that account reads
// and removes them. EACCES for a path at or below such a folder, said once with its owner,
// or below anything at the profile's name that is not a folder; 0 otherwise (a profile not
// made yet too).
int foreign_profile(int drive_fd, const mapped_path& mapped, std::string_view below) {
  const std::wstring profile = known_folder_path(known_folder::user_profile);
  const std::wstring_view windows = mapped.windows;
  if (windows.size() < profile.size() || !equal_folded(windows.substr(0, profile.size()), profile) ||
      (windows.size() > profile.size() && windows[profile.size()] != L'\\'))
    return 0;
  // Its host spelling: the first two components below the drive (Users/<name>).
  std::size_t end = below.find('/', 1);
  end = end == std::string_view::npos ? std::string_view::npos : below.find('/', end + 1);
  const std::string folder(below.substr(0, end));
  drive_entry found;
  if (resolve_beneath_at(drive_fd, mapped.drive, folder, false, found) != 0) return 0;
  struct stat st {};
  if (::fstatat(found.folder, found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  const machine& used = machine::current();
  const uid_t self = ::geteuid();
  const std::string path = mapped.drive + folder;
  // A profile is a folder: anything else at its name (a link another account made of a
  // file of the owner's, whose owner passes) is no account's profile. The owner's or
  // root's next fit takes it out of the way.
  if (!S_ISDIR(st.st_mode)) {
    say_line_once("machine", "profile " + path,
                  path + " is not a folder; it is not used as the profile " + to_utf8(profile) + " of " +
                      account_of(self));
    return EACCES;
  }
  if (self == 0 || self == used.owner_uid() ? used.owned_by_machine(st) : st.st_uid == self) return 0;
  say_line_once("machine", "profile " + path,
                path + " belongs to " + account_of(st.st_uid) + ", not to " + account_of(self) +
                    "; it is not used as its profile " + to_utf8(profile));
  return EACCES;
}

}  // namespace

const std::string& rights_path(const mapped_path& mapped) { return mapped.drive.empty() ? mapped.host : mapped.drive; }

drive_entry::~drive_entry() {
  if (folder >= 0) ::close(folder);
}

int resolve_beneath(const mapped_path& mapped, bool follow_last, drive_entry& out) {
  if (out.folder >= 0) ::close(out.folder);
  out.folder = -1;
  out.name.clear();
  std::string_view below;
  if (!below_drive(mapped, below)) return EXDEV;
  const std::string& drive = mapped.drive_access.empty() ? mapped.drive : mapped.drive_access;
  // From the held machine folder's descriptor itself under another account's identity
  // (no_magic_links.h).
  fd_holder root(open_reached(drive, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  if (root.get() < 0) return errno == ELOOP ? EXDEV : errno;
  // A drive folder another account made is not the machine's drive.
  struct stat st {};
  if (::fstat(root.get(), &st) != 0 || !machine::current().owned_by_machine(st)) return EACCES;
  if (const int refused = foreign_profile(root.get(), mapped, below); refused != 0) return refused;
  return resolve_beneath_at(root.get(), mapped.drive, below, follow_last, out);
}

int resolve_beneath_at(int drive_fd, const std::string& drive, std::string_view below, bool follow_last,
                       drive_entry& out) {
  if (out.folder >= 0) ::close(out.folder);
  out.folder = -1;
  out.name.clear();
  std::string last;
  fd_holder parent(parent_in_one_call(drive_fd, below, last));
  if (parent.get() >= 0) {
    struct stat st {};
    if (!follow_last || ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      out.folder = parent.release();
      out.name = std::move(last);
      return 0;
    }
  }
  return walk(drive_fd, drive, below, follow_last, out);
}

int open_beneath(const mapped_path& mapped, int flags, mode_t mode, bool* outside) {
  if (outside) *outside = false;
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) {
    errno = EACCES;
    return -1;
  }
  auto open_outside = [&]() -> int {
    if (!outside || !reads_only(flags)) {
      errno = EACCES;
      return -1;
    }
    *outside = true;
    // A /proc link on the way under the owner's identity is refused here (EACCES), once.
    return settle_blocking(open_reached(mapped.reach, flags | O_NONBLOCK, mode), flags);
  };
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    drive_entry entry;
    int e = resolve_beneath(mapped, !(flags & O_CREAT), entry);
    if (e == EXDEV) return open_outside();
    if (e != 0) {
      errno = e;
      return -1;
    }
    int fd = ::openat(entry.folder, entry.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0 || errno != ELOOP || (flags & O_CREAT)) return settle_blocking(fd, flags);
    // A link took the entry's place after it was resolved: resolve again.
  }
  errno = ELOOP;
  return -1;
}

int mkdir_beneath(const mapped_path& mapped, mode_t mode) {
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return EACCES;
  drive_entry entry;
  if (int e = resolve_beneath(mapped, false, entry); e != 0) return e == EXDEV ? EACCES : e;
  return ::mkdirat(entry.folder, entry.name.c_str(), mode) == 0 ? 0 : errno;
}

int unlink_beneath(const mapped_path& mapped, bool directory) {
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return EACCES;
  drive_entry entry;
  if (int e = resolve_beneath(mapped, false, entry); e != 0) return e == EXDEV ? EACCES : e;
  return ::unlinkat(entry.folder, entry.name.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int rename_beneath(const mapped_path& from, const mapped_path& to, const std::string& to_name) {
  const owners_rights rights(rights_path(from));
  if (rights.refused()) return EACCES;
  drive_entry source, target;
  if (int e = resolve_beneath(from, false, source); e != 0) return e == EXDEV ? EACCES : e;
  if (int e = resolve_beneath(to, false, target); e != 0) return e == EXDEV ? EACCES : e;
  const std::string& name = to_name.empty() ? target.name : to_name;
  return ::renameat(source.folder, source.name.c_str(), target.folder, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace kvn::platform
