// Folder enumeration: FindFirstFileExW/FindFirstFileW, FindNextFileW, FindClose,
// with the Win32 wildcard rules ('*', '?', case-insensitive through the fold
// table; "*.*" matches every name, "?" may match nothing before a dot or at the
// end, a pattern ending in "." matches names without a dot). "." and ".." are
// listed for folders other than a drive's root. Entries come sorted by folded name.
// Differences from Windows: the listing is taken when the search starts; there
// are no short names (cAlternateFileName stays empty); FIND_FIRST_EX_CASE_SENSITIVE
// and FindExSearchLimitToDevices fail with ERROR_NOT_SUPPORTED.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1, FindExInfoMaxInfoLevel = 2 };
enum FINDEX_SEARCH_OPS {
  FindExSearchNameMatch = 0,
  FindExSearchLimitToDirectories = 1,
  FindExSearchLimitToDevices = 2,
  FindExSearchMaxSearchOp = 3,
};

constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;
constexpr DWORD FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY = 0x4;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// INVALID_HANDLE_VALUE on failure: ERROR_FILE_NOT_FOUND (nothing matches, or an
// empty pattern), ERROR_PATH_NOT_FOUND (the folder does not exist),
// ERROR_INVALID_PARAMETER (bad level, filter or flags).
HANDLE FindFirstFileExW(LPCWSTR file_name, FINDEX_INFO_LEVELS info_level, LPVOID find_data,
                        FINDEX_SEARCH_OPS search_op, LPVOID search_filter, DWORD additional_flags);
HANDLE FindFirstFileW(LPCWSTR file_name, LPWIN32_FIND_DATAW find_data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW find_data);
BOOL FindClose(HANDLE find);

namespace kvn::platform {

// Whether `name` matches the Win32 wildcard `pattern`.
bool match_wildcard(std::wstring_view pattern, std::wstring_view name);

}  // namespace kvn::platform
