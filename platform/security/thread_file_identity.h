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

#include <cstddef>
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

// The calling thread's capability sets (two words each, as the kernel's version 3).
struct thread_capability_sets {
  std::uint32_t effective[2] = {0, 0};
  std::uint32_t permitted[2] = {0, 0};
  std::uint32_t inheritable[2] = {0, 0};
};

namespace detail {

// A thread's identity as the kernel holds it, to be given back as a whole.
struct identity_state {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  const std::uint32_t* groups = nullptr;  // storage of the scope that keeps the state
  std::size_t group_count = 0;
  thread_capability_sets capabilities;
  bool as_another = false;  // thread_acts_as_another_account()
};

// One identity the thread holds now, on a per-thread chain (innermost first): what it
// had when the identity was taken (`entry`), and the groups it holds while it is the
// innermost. Read inside fault handlers: plain words, no allocation.
struct identity_frame {
  identity_frame* outer = nullptr;
  identity_state entry;
  const std::uint32_t* groups = nullptr;
  std::size_t group_count = 0;
  bool own = false;  // a thread_own_identity: the process's own identity
};

// The calling thread's innermost identity frame (null: the thread holds its own identity).
identity_frame* innermost_identity();

// Gives the calling thread the identity it held when `mark` was its innermost frame
// (for a thread that leaves the frames inside `mark` without running their scopes'
// ends: a fault taken with siglongjmp). Raw system calls only, safe in a signal
// handler; a step that fails ends the process at once (identity_lost).
void return_identity_to(identity_frame* mark) noexcept;

// Ends the process at once (SIGKILL, after one line on standard error): a thread whose
// identity can't be given back must not go on, and no handler or dump may run with an
// identity nobody chose. Safe in a signal handler.
[[noreturn]] void identity_lost() noexcept;

}  // namespace detail

// Takes `identity` as the thread's file-system identity until the scope ends, which
// gives the thread's own back. In a process without the right to change identities
// (not root) nothing changes; the scope is taken only when the identity is the
// process's own user or root (a root caller asks nothing the process may not do).
// An identity other than root's also clears the thread's effective capability set for
// the scope (the last step of taking it; raising it again is the first of giving it
// back), so that no capability judges for the thread beside that identity; the
// thread's capabilities, file-system uid and gid and groups are exactly what they were
// afterwards, also when scopes nest. A step that fails while taking leaves the thread
// as it was and the scope not taken; one that fails while giving back ends the process
// at once (the thread's identity would be neither), with no exception handler and no
// dump. A fault inside the scope that a guarded region outside it takes gives the
// thread, in that region's handler, the identity it had when the region was entered.
class thread_file_identity {
 public:
  explicit thread_file_identity(const file_identity& identity);
  ~thread_file_identity();
  thread_file_identity(const thread_file_identity&) = delete;
  thread_file_identity& operator=(const thread_file_identity&) = delete;

  // False when the identity could not be taken; the thread's identity is unchanged then.
  bool taken() const { return taken_; }

 private:
  bool give_back();

  bool taken_ = false;
  bool changed_ = false;
  detail::identity_frame frame_;
  std::vector<std::uint32_t> saved_groups_;
  std::vector<std::uint32_t> taken_groups_;
};

// Gives the calling thread its own identity (the process's: capabilities, file-system
// uid and gid and groups as it had them before its outermost thread_file_identity) until
// the scope ends, which gives it exactly the identity it held at the start again. For
// work done for the process itself whatever identity the thread holds (a crash handler
// writing the process's own dump, starting its dumper). Raw system calls only, no
// allocation: safe in a signal handler. Nothing changes on a thread that holds its own
// identity. A step that fails either way ends the process at once (identity_lost).
class thread_own_identity {
 public:
  thread_own_identity() noexcept;
  ~thread_own_identity();
  thread_own_identity(const thread_own_identity&) = delete;
  thread_own_identity& operator=(const thread_own_identity&) = delete;

 private:
  detail::identity_frame frame_;
  bool active_ = false;
};

// Whether the calling thread acts with another account's identity now (a
// thread_file_identity of a uid other than 0 taken in a root process): its looks at
// files by path then pass no /proc link that leads elsewhere by itself (no_magic_links.h).
bool thread_acts_as_another_account();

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
