// VerifyVersionInfoW and its condition mask, answered from the machine's
// operating-system facts (platform/system/system_info.h).
// Differences from Windows: the suite mask is not compared (VER_SUITENAME
// gives ERROR_NOT_SUPPORTED).
#pragma once

#include "platform/base/win_types.h"
#include "platform/system/system_info.h"

constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;

constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

// Records `condition` for the field `type_bit` (one VER_ bit) in the mask.
ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_bit, BYTE condition);
// TRUE when the machine's version meets the conditions of the fields named by
// `type_mask`; FALSE with ERROR_OLD_WIN_VERSION when it doesn't, or
// ERROR_BAD_ARGUMENTS for a field without a condition. Major version, minor
// version and service pack are compared as one number, most significant first,
// under the major version's condition (the minor's when the major is not asked).
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* version_info, DWORD type_mask, ULONGLONG condition_mask);
