#include "platform/security/thread_file_identity.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/beneath.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/base/path_mapper.h"

namespace kvn::platform {

namespace {

// The thread's supplementary groups (the system call reads the calling thread's).
bool thread_groups(std::vector<std::uint32_t>& out) {
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  out.resize(static_cast<std::size_t>(count));
  const long got = ::syscall(SYS_getgroups, count, out.data());
  if (got < 0) return false;
  out.resize(static_cast<std::size_t>(got));
  return true;
}

bool set_thread_groups(const std::vector<std::uint32_t>& groups) {
  static_assert(sizeof(gid_t) == sizeof(std::uint32_t));
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid answer the previous value whatever happened: an id that
// can't be valid asks for the current one.
std::uint32_t current_fsuid() { return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }
std::uint32_t current_fsgid() { return static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))); }

// Whether the identity may write into a folder by its mode bits, for kernels without
// faccessat2 (the plain access check uses the real uid, not the file-system one).
bool mode_allows_writing(const struct stat& st) {
  const std::uint32_t uid = current_fsuid();
  if (uid == 0) return true;
  const mode_t wanted = S_IWOTH | S_IXOTH;
  if (st.st_uid == uid) return (st.st_mode & (wanted << 6)) == (wanted << 6);
  std::vector<std::uint32_t> groups;
  thread_groups(groups);
  if (st.st_gid == current_fsgid() || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
    return (st.st_mode & (wanted << 3)) == (wanted << 3);
  return (st.st_mode & wanted) == wanted;
}

}  // namespace

namespace {

thread_local bool g_as_another_account = false;
thread_local detail::identity_frame* g_innermost = nullptr;

// The calling thread's capability sets (pid 0: this thread alone, as capset changes it).
bool thread_capabilities(thread_capability_sets& out) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    out.effective[i] = data[i].effective;
    out.permitted[i] = data[i].permitted;
    out.inheritable[i] = data[i].inheritable;
  }
  return true;
}

bool set_thread_capabilities(const thread_capability_sets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = sets.effective[i];
    data[i].permitted = sets.permitted[i];
    data[i].inheritable = sets.inheritable[i];
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Makes the calling thread's identity `state`, whatever it holds now. Raw system calls
// only (safe in a signal handler). The permitted capabilities are raised first, since
// setting the groups and the file-system ids needs CAP_SETGID and CAP_SETUID; the
// effective set is made exactly the state's last (setfsuid(0) raises the file
// capabilities the permitted set holds, leaving 0 drops them).
bool apply_identity(const detail::identity_state& state) noexcept {
  thread_capability_sets raised = state.capabilities;
  raised.effective[0] = raised.permitted[0];
  raised.effective[1] = raised.permitted[1];
  bool ok = set_thread_capabilities(raised);
  ok = ::syscall(SYS_setgroups, state.group_count, state.groups) == 0 && ok;
  ::setfsgid(static_cast<gid_t>(state.gid));
  ::setfsuid(static_cast<uid_t>(state.uid));
  ok = ok && current_fsuid() == state.uid && current_fsgid() == state.gid;
  ok = ok && set_thread_capabilities(state.capabilities);
  g_as_another_account = state.as_another;
  return ok;
}

}  // namespace

namespace detail {

identity_frame* innermost_identity() { return g_innermost; }

void return_identity_to(identity_frame* mark) noexcept {
  identity_frame* abandoned = nullptr;
  identity_frame* frame = g_innermost;
  for (; frame != nullptr && frame != mark; frame = frame->outer) abandoned = frame;
  // A mark no longer on the chain was given back by its own scope already.
  if (frame != mark || abandoned == nullptr) return;
  g_innermost = mark;
  if (!apply_identity(abandoned->entry)) identity_lost();
}

void identity_lost() noexcept {
  const int error = errno;
  char line[] = "thread_file_identity: the thread's own identity can't be given back (errno 000); the process stops\n";
  char* digits = std::strstr(line, "000");
  digits[0] = static_cast<char>('0' + error / 100 % 10);
  digits[1] = static_cast<char>('0' + error / 10 % 10);
  digits[2] = static_cast<char>('0' + error % 10);
  [[maybe_unused]] const ssize_t n = ::write(2, line, sizeof line - 1);
  // No handler runs: an abort would reach the exception filters, and with them the dumps.
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);
}

}  // namespace detail

bool thread_acts_as_another_account() { return g_as_another_account; }

thread_file_identity::thread_file_identity(const file_identity& identity) {
  if (::geteuid() != 0) {
    taken_ = identity.uid == ::geteuid() || identity.uid == 0;
    return;
  }
  detail::identity_state& entry = frame_.entry;
  entry.uid = current_fsuid();
  entry.gid = current_fsgid();
  entry.as_another = g_as_another_account;
  if (!thread_capabilities(entry.capabilities) || !thread_groups(saved_groups_)) return;
  entry.groups = saved_groups_.data();
  entry.group_count = saved_groups_.size();
  taken_groups_ = identity.groups;
  frame_.groups = taken_groups_.data();
  frame_.group_count = taken_groups_.size();
  if (!set_thread_groups(identity.groups)) return;
  changed_ = true;
  frame_.outer = g_innermost;
  g_innermost = &frame_;
  ::setfsgid(static_cast<gid_t>(identity.gid));
  // The uid last: leaving uid 0 drops the rights the group changes need.
  ::setfsuid(static_cast<uid_t>(identity.uid));
  taken_ = current_fsgid() == identity.gid && current_fsuid() == identity.uid;
  // Another account's identity carries none of root's capabilities: the kernel drops
  // only the file ones when the file-system uid leaves 0, and the others (following
  // another process's /proc links among them) would still judge for the thread. The
  // effective set last: the switch above needs CAP_SETUID and CAP_SETGID.
  if (taken_ && identity.uid != 0) {
    thread_capability_sets none = entry.capabilities;
    none.effective[0] = none.effective[1] = 0;
    taken_ = set_thread_capabilities(none);
  }
  if (taken_) {
    g_as_another_account = identity.uid != 0;
  } else if (!give_back()) {
    detail::identity_lost();
  }
}

thread_file_identity::~thread_file_identity() {
  if (!give_back()) detail::identity_lost();
}

bool thread_file_identity::give_back() {
  if (!changed_) return true;
  changed_ = false;
  g_innermost = frame_.outer;
  return apply_identity(frame_.entry);
}

thread_own_identity::thread_own_identity() noexcept {
  detail::identity_frame* const innermost = g_innermost;
  if (innermost == nullptr || innermost->own) return;
  const detail::identity_frame* outermost = innermost;
  while (outermost->outer != nullptr) outermost = outermost->outer;
  detail::identity_state& entry = frame_.entry;
  entry.uid = current_fsuid();
  entry.gid = current_fsgid();
  entry.groups = innermost->groups;
  entry.group_count = innermost->group_count;
  entry.as_another = g_as_another_account;
  if (!thread_capabilities(entry.capabilities)) detail::identity_lost();
  frame_.groups = outermost->entry.groups;
  frame_.group_count = outermost->entry.group_count;
  frame_.own = true;
  frame_.outer = innermost;
  g_innermost = &frame_;
  active_ = true;
  if (!apply_identity(outermost->entry)) detail::identity_lost();
}

thread_own_identity::~thread_own_identity() {
  if (!active_) return;
  g_innermost = frame_.outer;
  if (!apply_identity(frame_.entry)) detail::identity_lost();
}

DWORD check_folder_writable(const std::wstring& folder) {
  mapped_path mapped;
  if (const DWORD code = path_mapper::current().map(folder, mapped); code != ERROR_SUCCESS)
    return code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code;
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return ERROR_ACCESS_DENIED;
  if (!mapped.exists) {
    // An absent last component, or one the thread can't see into.
    struct stat st {};
    return stat_reached(mapped.reach, st, true) != 0 && errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  }
  if (!mapped.is_directory) return ERROR_PATH_NOT_FOUND;
  if (mapped.read_only) return ERROR_ACCESS_DENIED;
  // With AT_EACCESS the kernel checks the thread's file-system identity.
  if (access_reached(mapped.reach, W_OK | X_OK) == 0) return ERROR_SUCCESS;
  if (errno == ENOSYS) {
    struct stat st {};
    if (stat_reached(mapped.reach, st, true) != 0) return win32_error_from_errno(errno, true);
    return mode_allows_writing(st) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  if (errno == EACCES || errno == EPERM || errno == EROFS) return ERROR_ACCESS_DENIED;
  return win32_error_from_errno(errno, true);
}

BOOL set_thread_file_creation_mask(std::uint32_t mask) {
  thread_local bool own_attributes = false;
  if (!own_attributes) {
    if (::unshare(CLONE_FS) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
    own_attributes = true;
  }
  ::umask(static_cast<mode_t>(mask & 0777));
  return TRUE;
}

}  // namespace kvn::platform
