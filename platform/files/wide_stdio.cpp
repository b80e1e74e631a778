#include "platform/files/wide_stdio.h"

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/beneath.h"
#include "platform/base/case_fold.h"
#include "platform/base/path_mapper.h"
#include "platform/files/detail/creation_mode.h"
#include "platform/files/detail/name_lock.h"

errno_t _wfopen_s(FILE** stream, const wchar_t* file_name, const wchar_t* mode) {
  using namespace kvn::platform;
  if (stream == nullptr) return EINVAL;
  *stream = nullptr;
  if (file_name == nullptr || mode == nullptr) return EINVAL;
  std::string host_mode;
  bool writes = false;
  for (const wchar_t* m = mode; *m != L'\0' && *m != L','; ++m) {
    switch (*m) {
      case L'r': case L'w': case L'a': case L'+': case L'b':
        host_mode.push_back(static_cast<char>(*m));
        writes = writes || (*m != L'r' && *m != L'b');
        break;
      case L't': case L' ': break;
      default: return EINVAL;
    }
  }
  if (host_mode.empty() || (host_mode[0] != 'r' && host_mode[0] != 'w' && host_mode[0] != 'a')) return EINVAL;
  if (std::wstring full; path_mapper::current().full_path(file_name, full) == ERROR_SUCCESS &&
                         equal_folded(full, L"\\\\.\\NUL")) {
    // The null device, in whichever folder it is named.
    *stream = std::fopen("/dev/null", host_mode.c_str());
    return *stream ? 0 : errno;
  }
  mapped_path mapped;
  const DWORD status = path_mapper::current().map(file_name, mapped);
  if (status != ERROR_SUCCESS) return status == ERROR_INVALID_NAME ? EINVAL : ENOENT;
  if (writes && mapped.read_only) return EACCES;
  if (mapped.exists && mapped.is_directory) return EACCES;
  // The host's fopen flags, acted on beneath the drive.
  const bool plus = host_mode.find('+') != std::string::npos;
  int flags = plus ? O_RDWR : (host_mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (host_mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (host_mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  int fd = -1;
  if (flags & O_CREAT) {
    // An existing file is opened as it is; an absent one is created, never through a
    // link, under the machine-wide name lock and after looking again, so that no
    // second spelling of a name is made.
    fd = open_beneath(mapped, flags & ~O_CREAT, 0);
    if (fd < 0 && errno == ENOENT) {
      detail::name_lock names;
      if (path_mapper::current().map(file_name, mapped) != ERROR_SUCCESS) return ENOENT;
      fd = open_beneath(mapped, mapped.exists ? flags & ~O_CREAT : flags, detail::drive_creation_mode(false));
    }
  } else {
    bool outside = false;
    fd = open_beneath(mapped, flags, 0, writes ? nullptr : &outside);
  }
  if (fd < 0) return errno;
  FILE* file = ::fdopen(fd, host_mode.c_str());
  if (file == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  *stream = file;
  return 0;
}
