#include "platform/security/thread_file_identity.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/beneath.h"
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

thread_file_identity::thread_file_identity(const file_identity& identity) {
  if (::geteuid() != 0) {
    taken_ = identity.uid == ::geteuid() || identity.uid == 0;
    return;
  }
  saved_uid_ = current_fsuid();
  saved_gid_ = current_fsgid();
  if (!thread_groups(saved_groups_) || !set_thread_groups(identity.groups)) return;
  ::setfsgid(static_cast<gid_t>(identity.gid));
  // The uid last: leaving uid 0 drops the rights the group changes need.
  ::setfsuid(static_cast<uid_t>(identity.uid));
  changed_ = true;
  taken_ = current_fsgid() == identity.gid && current_fsuid() == identity.uid;
  if (!taken_) restore();
}

thread_file_identity::~thread_file_identity() { restore(); }

void thread_file_identity::restore() {
  if (!changed_) return;
  // The uid first: uid 0 gives back the right to set the groups.
  ::setfsuid(static_cast<uid_t>(saved_uid_));
  ::setfsgid(static_cast<gid_t>(saved_gid_));
  set_thread_groups(saved_groups_);
  changed_ = false;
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
    return ::stat(mapped.reach.c_str(), &st) != 0 && errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  }
  if (!mapped.is_directory) return ERROR_PATH_NOT_FOUND;
  if (mapped.read_only) return ERROR_ACCESS_DENIED;
  // With AT_EACCESS the kernel checks the thread's file-system identity.
  if (::syscall(SYS_faccessat2, AT_FDCWD, mapped.reach.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return ERROR_SUCCESS;
  if (errno == ENOSYS) {
    struct stat st {};
    if (::stat(mapped.reach.c_str(), &st) != 0) return win32_error_from_errno(errno, true);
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
