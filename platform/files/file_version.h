// The version resource of an executable image: GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW over PE files read as data.
// Differences from Windows: only PE files are read (the project's own ELF
// binaries give ERROR_BAD_EXE_FORMAT); VerQueryValueW answers binary values (the
// fixed file information "\" and "\VarFileInfo\Translation") and refuses text
// values with ERROR_NOT_SUPPORTED.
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

// The size of the file's version block; 0 with the last error when it has none
// (ERROR_BAD_EXE_FORMAT: not a PE image, ERROR_RESOURCE_DATA_NOT_FOUND: no
// resources, ERROR_RESOURCE_TYPE_NOT_FOUND: no version resource) or can't be read.
DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle);
// Copies the version block (at most `length` bytes) to `data`.
BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD handle, DWORD length, LPVOID data);
// A value of the block by its path ("\" is the fixed file information); FALSE
// with ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);
