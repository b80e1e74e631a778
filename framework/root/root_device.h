// Opening devices of the product's drivers ("\\.\" names) and small system queries
// of the root library: module paths, the Windows directory, formatted text and the
// page-memory callbacks of the hash core.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::root {

// Opens "\\.\<name>" for reading, without sharing, existing only, overlapped. The
// handle is null on failure and the error is returned.
DWORD open_device(HANDLE* handle, const wchar_t* device_name);

// The module's file path (null: the executable), its short form when asked and
// available. The path must exist, else GetFileAttributesW's error is returned.
DWORD get_module_path(HMODULE module, std::wstring& out, bool short_form);

DWORD get_system_windows_directory(std::wstring& out);

// printf-style formatting into `count` characters; the number written or -1.
int format_wide(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);

// The hash core's page callbacks. 87 for a null address out or zero size (allocate)
// or a null address (free); else 0 or the system's code.
DWORD page_allocate(void** address, std::size_t size, DWORD allocation_type, DWORD protection);
DWORD page_free(void* address, std::size_t size, DWORD free_type);

}  // namespace kvn::root
