#include "platform/security/thread_file_identity.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

}  // namespace

bool thread_acts_as_another_account() { return g_as_another_account; }

thread_file_identity::thread_file_identity(const file_identity& identity) {
  if (::geteuid() != 0) {
    taken_ = identity.uid == ::geteuid() || identity.uid == 0;
    return;
  }
  saved_uid_ = current_fsuid();
  saved_gid_ = current_fsgid();
  saved_as_another_ = g_as_another_account;
  // Another account's identity carries none of root's capabilities: the kernel drops
  // only the file ones when the file-system uid leaves 0, and the others (following
  // another process's /proc links among them) would still judge for the thread.
  clears_capabilities_ = identity.uid != 0;
  if (clears_capabilities_ && !thread_capabilities(saved_capabilities_)) return;
  if (!thread_groups(saved_groups_) || !set_thread_groups(identity.groups)) return;
  changed_ = true;
  ::setfsgid(static_cast<gid_t>(identity.gid));
  // The uid last: leaving uid 0 drops the rights the group changes need.
  ::setfsuid(static_cast<uid_t>(identity.uid));
  taken_ = current_fsgid() == identity.gid && current_fsuid() == identity.uid;
  if (taken_ && clears_capabilities_) {
    // The effective set last: the switch above needs CAP_SETUID and CAP_SETGID.
    thread_capability_sets none = saved_capabilities_;
    none.effective[0] = none.effective[1] = 0;
    taken_ = set_thread_capabilities(none);
  }
  if (taken_) {
    g_as_another_account = identity.uid != 0;
  } else if (!give_back()) {
    give_back_failed();
  }
}

thread_file_identity::~thread_file_identity() {
  if (!give_back()) give_back_failed();
}

bool thread_file_identity::give_back() {
  if (!changed_) return true;
  changed_ = false;
  bool ok = true;
  // The capabilities first: setgroups and a file-system uid of 0 again need CAP_SETGID
  // and CAP_SETUID, and setfsuid(0) gives back only the file capabilities.
  if (clears_capabilities_) ok = set_thread_capabilities(saved_capabilities_);
  // Then the uid: uid 0 gives back the right to set the groups.
  ::setfsuid(static_cast<uid_t>(saved_uid_));
  ::setfsgid(static_cast<gid_t>(saved_gid_));
  ok = set_thread_groups(saved_groups_) && ok;
  ok = ok && current_fsuid() == saved_uid_ && current_fsgid() == saved_gid_;
  if (ok && clears_capabilities_) {
    // setfsuid(0) raises the file capabilities the permitted set holds: the effective
    // set is made exactly the saved one again.
    thread_capability_sets now;
    ok = thread_capabilities(now) && (now.effective[0] != saved_capabilities_.effective[0] ||
                                      now.effective[1] != saved_capabilities_.effective[1]
                                          ? set_thread_capabilities(saved_capabilities_)
                                          : true);
  }
  g_as_another_account = saved_as_another_;
  return ok;
}

void thread_file_identity::give_back_failed() {
  // A thread left with part of another identity would act with rights nobody chose
  // (root's capabilities with the owner's files, or the owner's uid in root's work): the
  // process stops rather than go on.
  const std::string line = "thread_file_identity: the thread's own file-system identity can't be given back (" +
                           std::to_string(errno) + "); the process stops\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  std::abort();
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
