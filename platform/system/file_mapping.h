// File mappings and their views: file-backed (over the file's descriptor) and
// pagefile-backed (anonymous shared memory, or for a named mapping a data file
// beside the object's record in the machine's objects/ folder, so that every
// process of the machine maps the same pages). Named mappings share the namespace
// of the layer's named kernel objects (platform/sync/named_objects.h).
// Differences from Windows: named file-backed mappings, SEC_IMAGE, SEC_RESERVE and
// large pages fail with ERROR_NOT_SUPPORTED; access masks of mapping handles are
// not checked (the mapping's protection is); a view's address is chosen by the host.
#pragma once

#include "platform/system/memory.h"
#include "platform/base/win_types.h"

constexpr DWORD SEC_COMMIT = 0x08000000;
constexpr DWORD SEC_IMAGE = 0x01000000;
constexpr DWORD SEC_RESERVE = 0x04000000;
constexpr DWORD SEC_NOCACHE = 0x10000000;
constexpr DWORD SEC_WRITECOMBINE = 0x40000000;
constexpr DWORD SEC_LARGE_PAGES = 0x80000000;

constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// A named mapping that exists already is opened (its size stays) with the last
// error ERROR_ALREADY_EXISTS. NULL on failure: ERROR_INVALID_PARAMETER (bad
// protection, a pagefile mapping of size 0), ERROR_FILE_INVALID (an empty file
// and size 0), ERROR_ACCESS_DENIED (the file handle lacks the access the
// protection needs, or a read-only mapping beyond the file's end). The file handle's
// share access and ranges stay the handle's (gone at its close); a writable mapping
// makes an open of the file that doesn't share write answer ERROR_SHARING_VIOLATION
// while the mapping or a view of it lives.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name);
// NULL with ERROR_FILE_NOT_FOUND when no process holds a mapping of that name.
HANDLE OpenFileMappingW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// NULL on failure: ERROR_MAPPED_ALIGNMENT (offset not a multiple of 64 KiB),
// ERROR_ACCESS_DENIED (access beyond the protection, or a range beyond the mapping).
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
// FALSE with ERROR_INVALID_ADDRESS when `base` is not the start of a view.
BOOL UnmapViewOfFile(LPCVOID base);
// Writes the view's dirty pages of [address, address + bytes) (0: to the view's end) to its file.
BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes);
