// File mappings: CreateFileMappingW, MapViewOfFile and UnmapViewOfFile over mmap of
// the file's descriptor (or of an anonymous memory file for pagefile-backed mappings).
// Differences from Windows: named mappings and image sections (SEC_IMAGE) fail with
// ERROR_NOT_SUPPORTED; the security attributes are not kept; a view of a file cut
// short after mapping faults with EXCEPTION_IN_PAGE_ERROR on the missing pages.
#pragma once

#include "platform/win_types.h"

constexpr DWORD FILE_MAP_COPY = 0x1;
constexpr DWORD FILE_MAP_WRITE = 0x2;
constexpr DWORD FILE_MAP_READ = 0x4;
constexpr DWORD FILE_MAP_EXECUTE = 0x20;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
constexpr DWORD SEC_IMAGE = 0x1000000;
constexpr DWORD SEC_IMAGE_NO_EXECUTE = 0x11000000;

// A mapping of `file` (INVALID_HANDLE_VALUE: pagefile-backed, which needs a size).
// A writable mapping larger than the file grows the file. Null with the last error:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_FILE_INVALID (an empty file
// with size 0), ERROR_ACCESS_DENIED (protection beyond the handle's access).
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name);
// A view of `size` bytes (0: up to the mapping's end) at an offset that is a multiple
// of the allocation granularity. Null with the last error (ERROR_MAPPED_ALIGNMENT,
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER beyond the mapping's end).
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, SIZE_T size);
// FALSE with ERROR_INVALID_ADDRESS for an address that is not a view's base.
BOOL UnmapViewOfFile(LPCVOID base);
