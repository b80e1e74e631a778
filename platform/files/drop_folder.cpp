#include "platform/files/drop_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"

namespace kvn::platform {

DWORD create_drop_folder(std::wstring_view windows_path) {
  const std::wstring path(windows_path);
  if (!CreateDirectoryW(path.c_str(), nullptr)) return GetLastError();
  mapped_path mapped;
  DWORD result = path_mapper::current().map(windows_path, mapped);
  if (result == ERROR_SUCCESS) {
    // Opened without following a link, so the mode is set on the folder just made.
    const int fd = ::open(mapped.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result = (errno == ELOOP || errno == ENOTDIR) ? ERROR_DIRECTORY : win32_error_from_errno(errno, true);
    } else {
      if (::fchmod(fd, S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) != 0) result = win32_error_from_errno(errno);
      ::close(fd);
    }
  }
  if (result != ERROR_SUCCESS) RemoveDirectoryW(path.c_str());
  return result;
}

}  // namespace kvn::platform
