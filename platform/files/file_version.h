// The version resource of an executable image: GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW over files read as data: PE files (PE32
// and PE32+, through the section table) and the project's ELF binaries, whose
// PE-form resource image lies in an ELF note (platform/loader/module_resources.h),
// found through the program headers, or the section headers when there are none.
// Differences from Windows: the block's strings are UTF-16 while WCHAR is
// wchar_t here, so GetFileVersionInfoSizeW counts room after the block for wide
// copies of its text values, GetFileVersionInfoW fills that room when the
// caller's length holds it, and VerQueryValueW answers a text value
// ("\StringFileInfo\040904b0\ProductName") with its NUL-terminated wide copy;
// a block copied without the room answers text values with
// ERROR_INSUFFICIENT_BUFFER. Only 64-bit little-endian ELF files are read.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The size of the file's version block with the room for its wide text copies;
// 0 with the last error when it has none (ERROR_BAD_EXE_FORMAT: neither a PE image
// nor a readable ELF file, ERROR_RESOURCE_DATA_NOT_FOUND: no resources (an ELF
// file without our note), ERROR_RESOURCE_TYPE_NOT_FOUND: no version resource) or
// can't be read.
DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle);
// Copies the version block (at most `length` bytes) to `data`, then the wide
// copies of its text values when `length` holds them.
BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD handle, DWORD length, LPVOID data);
// A value of the block by its path, keys compared without case ("\" is the fixed
// file information, "\VarFileInfo\Translation" the language and code page
// pairs): binary values as they lie in the block with their length in bytes, text
// values as a NUL-terminated WCHAR copy with their length in characters including
// the terminator. FALSE with ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);
