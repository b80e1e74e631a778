// The file-system identity of the calling thread: the uid, gid and supplementary
// groups that the kernel checks when the thread opens or creates a file, and that a
// file it creates belongs to. A service running as root that writes files for a
// client takes the client's identity on the writing thread for the time of the
// write, so that the kernel refuses whatever the client could not do itself (a link
// or a folder swapped in meanwhile included) and new files belong to the client.
// Only the calling thread changes: setfsuid and setfsgid are per thread, and the
// supplementary groups are set with the raw system call, since glibc's setgroups
// changes every thread of the process. A thread started while the identity is taken
// inherits it (the kernel copies the creating thread's): start none meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

struct file_identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
};

// Takes `identity` as the thread's file-system identity until the scope ends, which
// gives the thread's own back. In a process without the right to change identities
// (not root) nothing changes; the scope is taken only when the identity is the
// process's own user or root (a root caller asks nothing the process may not do).
class thread_file_identity {
 public:
  explicit thread_file_identity(const file_identity& identity);
  ~thread_file_identity();
  thread_file_identity(const thread_file_identity&) = delete;
  thread_file_identity& operator=(const thread_file_identity&) = delete;

  // False when the identity could not be taken; the thread's identity is unchanged then.
  bool taken() const { return taken_; }

 private:
  void restore();

  bool taken_ = false;
  bool changed_ = false;
  std::uint32_t saved_uid_ = 0;
  std::uint32_t saved_gid_ = 0;
  std::vector<std::uint32_t> saved_groups_;
};

// Whether the calling thread, with its file-system identity as it is now, may create
// files in `folder` (a Windows path): 0; ERROR_PATH_NOT_FOUND (3) when it is not an
// existing folder; ERROR_ACCESS_DENIED (5) when the thread may not write or reach it,
// or it lies outside what the machine lets be written; a path's own error (123, ...).
DWORD check_folder_writable(const std::wstring& folder);

// Gives the calling thread a file-creation mask of its own (it stops sharing the
// process's file-system attributes: umask, current and root folder) and sets it:
// TRUE, or FALSE with the error (the process's mask is never changed).
BOOL set_thread_file_creation_mask(std::uint32_t mask);

}  // namespace kvn::platform
