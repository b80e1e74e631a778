// Win32 path functions over the path mapper (platform/base/path_mapper.h).
// Differences from Windows: the current directory is the layer's own (the host
// process's is left alone); GetModuleFileNameW answers from the loaded file (platform/loader/module.h).
#pragma once

#include <string>

#include "platform/base/win_types.h"

// Each returns the length without terminator on success, the size needed with
// the terminator when the buffer is too small, or 0 with the last error set.
DWORD GetFullPathNameW(LPCWSTR file_name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part);
DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer);
// FALSE with ERROR_FILE_NOT_FOUND/ERROR_PATH_NOT_FOUND when absent, ERROR_DIRECTORY for a file.
BOOL SetCurrentDirectoryW(LPCWSTR path);

// A module's file as a Windows path (Z:\... or a machine drive; the executable for
// NULL; C:\Windows\System32\<name> for a system DLL). A cut result returns `size`
// with ERROR_INSUFFICIENT_BUFFER; an unknown module fails with ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

namespace kvn::platform {

// The Windows path of this process's executable.
std::wstring executable_windows_path();

}  // namespace kvn::platform
