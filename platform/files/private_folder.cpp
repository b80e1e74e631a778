#include "platform/files/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/beneath.h"
#include "platform/base/path_mapper.h"
#include "platform/files/detail/name_lock.h"

namespace kvn::platform {

DWORD ensure_private_folder(std::wstring_view windows_path) {
  mapped_path mapped;
  DWORD r = path_mapper::current().map(windows_path, mapped);
  if (r != ERROR_SUCCESS) return r;
  if (mapped.read_only) return ERROR_ACCESS_DENIED;
  // Made and opened beneath the drive, the last name never followed, so the checks
  // below are about this very folder.
  drive_entry entry;
  {
    // Made under the machine-wide name lock, after looking again, so no second spelling is made.
    detail::name_lock names;
    if (!mapped.exists && (r = path_mapper::current().map(windows_path, mapped)) != ERROR_SUCCESS) return r;
    if (int e = resolve_beneath(mapped, false, entry); e != 0)
      return e == EXDEV ? ERROR_ACCESS_DENIED : win32_error_from_errno(e, true);
    if (::mkdirat(entry.folder, entry.name.c_str(), 0700) != 0 && errno != EEXIST)
      return win32_error_from_errno(errno, true);
  }
  int fd = ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return (errno == ELOOP || errno == ENOTDIR) ? ERROR_DIRECTORY : win32_error_from_errno(errno, true);
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = win32_error_from_errno(errno);
  } else if (st.st_uid != ::geteuid()) {
    result = ERROR_INVALID_OWNER;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    result = win32_error_from_errno(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace kvn::platform
