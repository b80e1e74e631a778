#include "platform/base/no_magic_links.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/security/thread_file_identity.h"

namespace kvn::platform {

namespace {

// The errno of the last call's refusal on this thread: EACCES for a /proc link on the way,
// ENOSYS where the kernel has no openat2; 0 when the last call refused nothing.
thread_local int g_refusal = 0;

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where `path` is resolved from: the held machine folder's descriptor for a path through
// it (and the rest below it), "/" for any other.
struct start_point {
  int dirfd = AT_FDCWD;
  std::string rest;
  std::string named;  // the path as messages name it
};

start_point start_of(const std::string& path) {
  start_point start{AT_FDCWD, path, path};
  if (path.rfind("/proc/self/fd/", 0) != 0) return start;
  try {
    const machine& current = machine::current();
    const std::string held = current.held_path();
    if (path.compare(0, held.size(), held) != 0 || (path.size() > held.size() && path[held.size()] != '/'))
      return start;
    start.dirfd = current.held_descriptor();
    start.rest = path.size() > held.size() + 1 ? path.substr(held.size() + 1) : std::string(".");
    start.named = current.canonical_root() + (path.size() > held.size() ? path.substr(held.size()) : std::string());
  } catch (...) {
    // No machine: the path is resolved as it is named.
  }
  return start;
}

// Without openat2 no path can be resolved here without /proc's links: every look made with
// another account's identity is refused, said once per process.
void say_no_openat2() {
  say_line_once("machine", "no openat2",
                "the kernel has no openat2 (before 5.6, or a filter refuses it): every path looked at with "
                "the identity of the machine folder's owner is refused (error 50), since none can be resolved "
                "without /proc's links");
}

void say_refused(const std::string& named) {
  say_line_once("machine", "magic link " + named,
                named + " passes a /proc link to another place; refused with the identity of the machine "
                        "folder's owner");
}

long openat2_no_magic(const start_point& start, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, start.dirfd, start.rest.c_str(), &how, sizeof how);
}

// The open under another account's identity. ELOOP without O_NOFOLLOW's own reason is
// a /proc link on the way (or more links than the host follows): refused.
int open_without_magic_links(const std::string& path, int flags, mode_t mode) {
  g_refusal = 0;
  const start_point start = start_of(path);
  const long fd = openat2_no_magic(start, flags, mode);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS) {
    // A kernel without openat2 (before 5.6, or a seccomp filter): a plain open would pass
    // the links this is for, so nothing is opened.
    say_no_openat2();
    g_refusal = ENOSYS;
    errno = ENOSYS;
    return -1;
  }
  if (errno != ELOOP) return -1;
  if ((flags & O_NOFOLLOW) && !(flags & O_PATH)) {
    // O_NOFOLLOW's own refusal of a last link that the path reaches without one.
    const long link = openat2_no_magic(start, O_PATH | O_NOFOLLOW, 0);
    if (link >= 0) {
      ::close(static_cast<int>(link));
      errno = ELOOP;
      return -1;
    }
  }
  say_refused(start.named);
  g_refusal = EACCES;
  errno = EACCES;
  return -1;
}

}  // namespace

bool refused_a_proc_link() { return g_refusal == EACCES; }

int reached_refusal() { return g_refusal; }

int open_reached(const std::string& path, int flags, mode_t mode) {
  g_refusal = 0;
  if (!thread_acts_as_another_account()) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  return open_without_magic_links(path, flags, mode);
}

int stat_reached(const std::string& path, struct stat& out, bool follow) {
  g_refusal = 0;
  if (!thread_acts_as_another_account()) return follow ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out);
  const int fd = open_without_magic_links(path, O_PATH | (follow ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return -1;
  const int rc = ::fstatat(fd, "", &out, AT_EMPTY_PATH);
  const int error = errno;
  ::close(fd);
  errno = error;
  return rc;
}

DIR* opendir_reached(const std::string& path) {
  if (!thread_acts_as_another_account()) return ::opendir(path.c_str());
  const int fd = open_without_magic_links(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return dir;
}

ssize_t readlink_reached(const std::string& path, char* buffer, std::size_t size) {
  if (!thread_acts_as_another_account()) return ::readlink(path.c_str(), buffer, size);
  const int fd = open_without_magic_links(path, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return -1;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    // A link of /proc: its text is read only when following it is no /proc link's jump.
    const int followed = open_without_magic_links(path, O_PATH, 0);
    if (followed < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    ::close(followed);
  }
  const ssize_t n = ::readlinkat(fd, "", buffer, size);
  const int error = errno;
  ::close(fd);
  errno = error;
  return n;
}

int statvfs_reached(const std::string& path, struct statvfs& out) {
  if (!thread_acts_as_another_account()) return ::statvfs(path.c_str(), &out);
  const int fd = open_without_magic_links(path, O_PATH, 0);
  if (fd < 0) return -1;
  const int rc = ::fstatvfs(fd, &out);
  const int error = errno;
  ::close(fd);
  errno = error;
  return rc;
}

std::string canonical_reached(const std::string& path) {
  if (!thread_acts_as_another_account()) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
  }
  const int fd = open_without_magic_links(path, O_PATH, 0);
  if (fd < 0) return path;
  // The descriptor's own link names where the resolution ended (the layer's own).
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(descriptor_path(fd).c_str(), buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer) || buffer[0] != '/') return path;
  return std::string(buffer, static_cast<std::size_t>(n));
}

int access_reached(const std::string& path, int mode) {
  if (!thread_acts_as_another_account())
    return static_cast<int>(::syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), mode, AT_EACCESS));
  const int fd = open_without_magic_links(path, O_PATH, 0);
  if (fd < 0) return -1;
  const int rc = static_cast<int>(::syscall(SYS_faccessat2, fd, "", mode, AT_EACCESS | AT_EMPTY_PATH));
  const int error = errno;
  ::close(fd);
  errno = error;
  return rc;
}

reached_entry::reached_entry(const std::string& path, bool follow) {
  if (!thread_acts_as_another_account()) {
    path_ = path;
    return;
  }
  fd_ = open_without_magic_links(path, O_PATH | (follow ? 0 : O_NOFOLLOW), 0);
  if (fd_ < 0) {
    error_ = errno;
    path_ = path;
    return;
  }
  path_ = descriptor_path(fd_);
}

reached_entry::~reached_entry() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kvn::platform
