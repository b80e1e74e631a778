/*
 * Answers the Win32 path calls from the path mapper and the module loader, then leaves the fitting
 * of the text into the caller's buffer to shared copy helpers. The current directory is kept by
 * the mapper, so setting and reading it both go there.
 */
#include "platform/files/paths.h"

#include <unistd.h>

#include <climits>

#include "platform/base/detail/wide_buffer.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/base/path_mapper.h"

using kvn::platform::fail_with;
using kvn::platform::path_mapper;

namespace kvn::platform {

std::wstring executable_windows_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the text is bounded by n; a failed or empty read gives an
  // empty path, which GetModuleFileNameW reports as ERROR_GEN_FAILURE.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return path_mapper::current().to_windows(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace kvn::platform

DWORD GetFullPathNameW(LPCWSTR file_name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part) {
  if (!file_name) return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  std::wstring full;
  if (DWORD code = path_mapper::current().full_path(file_name, full); code != ERROR_SUCCESS)
    return fail_with(code, DWORD{0});
  DWORD result = kvn::platform::detail::copy_out_or_size(full, buffer, buffer_length);
  // Only a full copy returns the bare length: "C:\a\b.txt" gives 10 when it fits, and the file
  // part is then buffer + 5. When the buffer is too small, `file_part` is left untouched.
  if (file_part && result == full.size()) {
    std::size_t slash = full.rfind(L'\\');
    *file_part = (slash == std::wstring::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
  }
  return result;
}

DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer) {
  return kvn::platform::detail::copy_out_or_size(path_mapper::current().current_directory(), buffer, buffer_length);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (!path) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  DWORD code = path_mapper::current().set_current_directory(path);
  return code == ERROR_SUCCESS ? TRUE : fail_with(code, FALSE);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  std::wstring path;
  // The executable's own handle takes the same way as null.
  if (module != nullptr && module != GetModuleHandleW(nullptr)) {
    // Another loaded module, or a system DLL in the system folder.
    path = kvn::platform::module_windows_path(module);
    if (path.empty()) return fail_with(ERROR_MOD_NOT_FOUND, DWORD{0});
    return kvn::platform::detail::copy_out_truncated(path, file_name, size);
  }
  path = kvn::platform::executable_windows_path();
  if (path.empty()) return fail_with(ERROR_GEN_FAILURE, DWORD{0});
  return kvn::platform::detail::copy_out_truncated(path, file_name, size);
}
