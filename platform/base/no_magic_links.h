// Looks at host files by path without /proc's links that lead elsewhere by themselves.
// A /proc link such as /proc/<pid>/cwd, root, exe, fd/* or map_files/* (also below
// /proc/<pid>/task/<tid>, /proc/self and /proc/thread-self) leads to its process's
// folder or file directly, past every folder above it that the looker may not enter.
// A root process on another account's machine looks at what the machine names with
// the owner's identity (owners_rights.h), so that it reaches nothing the owner could
// not: while the calling thread acts as another account (thread_acts_as_another_account),
// these functions resolve the path with openat2 and RESOLVE_NO_MAGICLINKS, from the
// machine folder's held descriptor itself for a path through it (machine::held_path(),
// whose own /proc/self/fd link is the layer's and is not passed) and from "/" for any
// other. Plain links, /proc/self and /proc/thread-self among them, are followed as
// the host follows them. A /proc link on the way fails with EACCES, said once per path
// on the error stream; nothing resolves the path a second time. Where the kernel has no
// openat2 (before 5.6, or a seccomp filter refuses it) every such look fails with ENOSYS
// (error 50), said once per process: a plain call would pass the links. On every other thread
// (root on its own machine, root's own program folder, an account's own processes)
// they are the plain calls.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>

namespace kvn::platform {

// open(2) of `path` (O_CLOEXEC added): a descriptor, or -1 with errno.
int open_reached(const std::string& path, int flags, mode_t mode = 0);

// stat(2), or lstat(2) when not `follow`: 0, or -1 with errno.
int stat_reached(const std::string& path, struct stat& out, bool follow);

// opendir(3): the listing, or nullptr with errno.
DIR* opendir_reached(const std::string& path);

// readlink(2) of the link `path` names. A /proc link itself is refused too under
// another account's identity: its text names where it leads.
ssize_t readlink_reached(const std::string& path, char* buffer, std::size_t size);

// Whether the last of these calls on this thread failed because its path passes a /proc
// link (EACCES then, which a folder the identity may not enter gives too).
bool refused_a_proc_link();

// The errno of the last of these calls' refusal on this thread: EACCES for a /proc link on
// the way, ENOSYS without openat2, 0 when it refused nothing (a failure of the path
// itself, such as ENOENT, is no refusal). A caller that takes a failed look for an absent
// entry asks this first.
int reached_refusal();

// statvfs(3): 0, or -1 with errno.
int statvfs_reached(const std::string& path, struct statvfs& out);

// The canonical host path of what `path` names (realpath(3)); `path` itself when it
// can't be resolved.
std::string canonical_reached(const std::string& path);

// Whether the thread's file-system identity may `mode` (W_OK, X_OK, ...) the entry
// (faccessat2 with AT_EACCESS): 0, or -1 with errno (ENOSYS without faccessat2).
int access_reached(const std::string& path, int mode);

// A descriptor (O_PATH) of what `path` names, and a path that reaches exactly it
// for calls that take only a path: through the descriptor under another account's
// identity, `path` itself otherwise. error() is 0 or the errno value of the open.
class reached_entry {
 public:
  reached_entry(const std::string& path, bool follow);
  ~reached_entry();
  reached_entry(const reached_entry&) = delete;
  reached_entry& operator=(const reached_entry&) = delete;

  int error() const { return error_; }
  // -1 on a thread that resolves as the host does (the path is used as it is).
  int fd() const { return fd_; }
  // For calls that follow their path's last link (stat, getxattr, setxattr, chmod).
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
};

}  // namespace kvn::platform
