// Path helpers and by-handle file operations.
#include "framework/core/file_functions.h"

#include <algorithm>
#include <cstddef>
#include <gsl/narrow>
#include <vector>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace kvn::files {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::wstring get_directory(std::wstring_view path) {
  if (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  const std::size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, last));
}

std::wstring join_path(std::wstring_view a, std::wstring_view b) {
  if (a.empty()) return std::wstring(b);
  if (b.empty()) return std::wstring(a);
  std::wstring joined(a);
  const bool a_ends = is_separator(a.back());
  const bool b_starts = is_separator(b.front());
  if (!a_ends && !b_starts) {
    joined += L'\\';
  } else if (a_ends && b_starts) {
    b.remove_prefix(1);
  }
  joined += b;
  return joined;
}

bool create_directories(const std::wstring& path) {
  // The whole path is tried first, so a folder whose parent exists needs one call.
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    if (is_directory(path)) return true;
    // is_directory makes a system call that may change the last error, so the code the caller
    // should see is put back.
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (error != ERROR_PATH_NOT_FOUND) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_separator(path[i])) CreateDirectoryW(path.substr(0, i + 1).c_str(), nullptr);
  }
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD last = GetLastError();
  // A path with a trailing separator was already created as the loop's last prefix, and another
  // process may also have made it, so an existing folder counts as success.
  if (last == ERROR_ALREADY_EXISTS && is_directory(path)) return true;
  SetLastError(last);
  return false;
}

bool rename_by_handle(HANDLE file, std::wstring_view new_path) {
  if (file == INVALID_HANDLE_VALUE || new_path.empty()) throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER));
  // The length is in bytes and leaves out the terminator: a name of 10 characters gives 20.
  const DWORD name_bytes = gsl::narrow<DWORD>(new_path.size() * sizeof(WCHAR));
  // FileName is the structure's trailing array, so the buffer holds the fields before it, the name
  // and one terminating character.
  const DWORD buffer_size = gsl::narrow<DWORD>(std::size_t{offsetof(FILE_RENAME_INFO, FileName)} + name_bytes + sizeof(WCHAR));
  std::vector<std::byte> buffer(buffer_size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->u.ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  auto* name = reinterpret_cast<WCHAR*>(buffer.data() + offsetof(FILE_RENAME_INFO, FileName));
  std::copy(new_path.begin(), new_path.end(), name);
  name[new_path.size()] = L'\0';
  return SetFileInformationByHandle(file, FileRenameInfo, info, buffer_size) != FALSE;
}

std::int64_t get_handle_file_size(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size))
    throw exceptions::error(static_cast<int>(GetLastError()), "Unable to get file size!");
  return size.QuadPart;
}

}  // namespace kvn::files
