// The shell's folder creation: SHCreateDirectoryExW creates a folder with every
// missing parent. Differences from Windows: no user interface (the window is
// ignored), and the security attributes apply to the last folder only.
#pragma once

#include "platform/base/win_types.h"

// ERROR_SUCCESS when the folder was created; ERROR_ALREADY_EXISTS when it exists,
// ERROR_FILE_EXISTS when a file has its name, ERROR_BAD_PATHNAME for a relative
// or empty path, ERROR_FILENAME_EXCED_RANGE for a path of more than 248
// characters, or the error of the folder that could not be created
// (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...). The last error is set to the result.
int SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);
// The same without security attributes (the shell library's export 165).
int SHCreateDirectory(HWND hwnd, LPCWSTR pszPath);
