#include "platform/system/shell_directory.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace {

// The longest folder path that leaves room for a file name of 8.3 form.
constexpr std::size_t max_folder_path = 248;

bool is_absolute(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

int finish(DWORD code) {
  SetLastError(code);
  return static_cast<int>(code);
}

}  // namespace

int SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa) {
  if (pszPath == nullptr) return finish(ERROR_BAD_PATHNAME);
  std::wstring path(pszPath);
  if (!is_absolute(path)) return finish(ERROR_BAD_PATHNAME);
  if (path.size() > max_folder_path) return finish(ERROR_FILENAME_EXCED_RANGE);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();

  const DWORD existing = GetFileAttributesW(path.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES)
    return finish((existing & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);

  // Each missing parent, from the top down; the drive (or share) itself is never created.
  const std::size_t first = path[1] == L':' ? 3 : path.find_first_of(L"\\/", path.find_first_of(L"\\/", 2) + 1) + 1;
  for (std::size_t at = path.find_first_of(L"\\/", first); at != std::wstring::npos && first != 0;
       at = path.find_first_of(L"\\/", at + 1)) {
    const std::wstring parent = path.substr(0, at);
    const DWORD attributes = GetFileAttributesW(parent.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return finish(ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return finish(GetLastError());
  }
  if (!CreateDirectoryW(path.c_str(), const_cast<SECURITY_ATTRIBUTES*>(psa))) return finish(GetLastError());
  return finish(ERROR_SUCCESS);
}

int SHCreateDirectory(HWND hwnd, LPCWSTR pszPath) { return SHCreateDirectoryExW(hwnd, pszPath, nullptr); }
