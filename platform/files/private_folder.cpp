#include "platform/files/private_folder.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/beneath.h"
#include "platform/base/owners_rights.h"
#include "platform/base/path_mapper.h"
#include "platform/files/detail/name_lock.h"

namespace kvn::platform {

DWORD ensure_private_folder(std::wstring_view windows_path, bool* made) {
  if (made != nullptr) *made = false;
  mapped_path mapped;
  DWORD r = path_mapper::current().map(windows_path, mapped);
  if (r != ERROR_SUCCESS) return r;
  if (mapped.read_only) return ERROR_ACCESS_DENIED;
  // Made and opened beneath the drive, the last name never followed, so the checks
  // below are about this very folder; with the identity that reaches the drive (taken
  // after the name lock, which is the machine's own), so that the folder is whose the
  // drive's other entries are and the owner check is about that identity.
  drive_entry entry;
  bool created = false;
  {
    // Made under the machine-wide name lock, after looking again, so no second spelling is made.
    detail::name_lock names;
    if (!mapped.exists && (r = path_mapper::current().map(windows_path, mapped)) != ERROR_SUCCESS) return r;
    const owners_rights rights(rights_path(mapped));
    if (rights.refused()) return ERROR_ACCESS_DENIED;
    if (int e = resolve_beneath(mapped, false, entry); e != 0)
      return e == EXDEV ? ERROR_ACCESS_DENIED : win32_error_from_errno(e, true);
    if (::mkdirat(entry.folder, entry.name.c_str(), 0700) == 0)
      created = true;
    else if (errno != EEXIST)
      return win32_error_from_errno(errno, true);
  }
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return ERROR_ACCESS_DENIED;
  const auto self = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  int fd = ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return (errno == ELOOP || errno == ENOTDIR) ? ERROR_DIRECTORY : win32_error_from_errno(errno, true);
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = win32_error_from_errno(errno);
  } else if (st.st_uid != self) {
    result = ERROR_INVALID_OWNER;
  } else if (created && (st.st_mode & 0777) != 0700) {
    // Made 0700 whatever the umask took; the set-group-ID bit a parent passed on stays.
    if (::fchmod(fd, (st.st_mode & S_ISGID) | 0700) != 0) result = win32_error_from_errno(errno);
  } else if (!created && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    result = win32_error_from_errno(errno);
  }
  ::close(fd);
  if (result == ERROR_SUCCESS && made != nullptr) *made = created;
  return result;
}

}  // namespace kvn::platform
