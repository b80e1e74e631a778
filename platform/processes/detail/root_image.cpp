#include "platform/processes/detail/root_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include "platform/base/case_fold.h"
#include "platform/base/detail/fd_holder.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/owners_rights.h"
#include "platform/base/path_mapper.h"

namespace kvn::platform::detail {

namespace {

// Whether the full Windows path `image` is one of the machine's system-tool places.
bool is_system_tool_place(const std::wstring& image) {
  std::wstring_view path = image;
  if (path.rfind(L"\\\\?\\", 0) == 0) path.remove_prefix(4);
  for (const auto& place : system_tool_places())
    if (equal_folded(path, std::wstring(L"C:\\Windows\\") + place.path)) return true;
  return false;
}

// Whether nobody but root or this process's effective uid may change what `fd` is.
bool only_root_changes(int fd, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

DWORD open_root_only_image(const std::string& start, std::string_view below, int& fd) {
  fd_holder folder(::open(start.empty() ? "/" : start.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || !only_root_changes(folder.get(), true)) return ERROR_ACCESS_DENIED;
  while (!below.empty() && below[0] == '/') below.remove_prefix(1);
  for (;;) {
    const auto slash = below.find('/');
    const std::string name(below.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return ERROR_ACCESS_DENIED;
    if (slash == std::string_view::npos) {
      fd_holder file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      if (!only_root_changes(file.get(), false)) return ERROR_ACCESS_DENIED;
      fd = file.release();
      return ERROR_SUCCESS;
    }
    fd_holder next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || !only_root_changes(next.get(), true)) return ERROR_ACCESS_DENIED;
    folder = std::move(next);
    below.remove_prefix(slash + 1);
  }
}

DWORD open_image_root_may_start(const std::wstring& image, int& fd) {
  fd = -1;
  // (a) The tools program itself at a tool's place, whatever is there now.
  if (const std::string tools = system_tools_program(); !tools.empty() && is_system_tool_place(image)) {
    fd = ::open(tools.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  mapped_path mapped;
  if (const DWORD code = path_mapper::current().map(image, mapped); code != ERROR_SUCCESS) return code;
  if (!mapped.exists) return ERROR_FILE_NOT_FOUND;
  if (mapped.is_directory) return ERROR_ACCESS_DENIED;
  // (b) An image below the running program's own folder.
  if (is_below_programs_folder(mapped.host)) {
    fd = ::open(mapped.host.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? ERROR_SUCCESS : win32_error_from_errno(errno, true);
  }
  // (c) Only root may change the image or any folder on its way from the drive down.
  // The drive is reached through the held machine folder (mapped.drive_access).
  if (!mapped.drive.empty() && mapped.host.compare(0, mapped.drive.size(), mapped.drive) != 0)
    return ERROR_ACCESS_DENIED;
  return open_root_only_image(mapped.drive.empty() ? mapped.drive : mapped.drive_access,
                              std::string_view(mapped.host).substr(mapped.drive.size()), fd);
}

}  // namespace kvn::platform::detail
