#include "platform/files/drop_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/beneath.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"

namespace kvn::platform {

DWORD create_drop_folder(std::wstring_view windows_path) {
  const std::wstring path(windows_path);
  if (!CreateDirectoryW(path.c_str(), nullptr)) return GetLastError();
  mapped_path mapped;
  DWORD result = path_mapper::current().map(windows_path, mapped);
  if (result == ERROR_SUCCESS) {
    // Opened beneath the drive without following a link, so the mode is set on the
    // folder just made even when a link took a parent folder's place meanwhile.
    drive_entry entry;
    const int e = resolve_beneath(mapped, false, entry);
    const int fd =
        e != 0 ? -1 : ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (e == EXDEV) {
      result = ERROR_ACCESS_DENIED;
    } else if (fd < 0) {
      const int error = e != 0 ? e : errno;
      result = (error == ELOOP || error == ENOTDIR) ? ERROR_DIRECTORY : win32_error_from_errno(error, true);
    } else {
      if (::fchmod(fd, S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) != 0) result = win32_error_from_errno(errno);
      ::close(fd);
    }
  }
  if (result != ERROR_SUCCESS) RemoveDirectoryW(path.c_str());
  return result;
}

}  // namespace kvn::platform
