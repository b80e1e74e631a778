// Code-page conversions between narrow text and wide text (MultiByteToWideChar,
// WideCharToMultiByte). Differences from Windows: the ANSI, OEM and thread code
// pages are all UTF-8 (65001), as the machine's user-default locale is C.UTF-8;
// any other code page fails with ERROR_INVALID_PARAMETER. Counts of wide text are
// in WCHAR units (wchar_t, UTF-32 here); a character outside the BMP is one unit.
#pragma once

#include "platform/base/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// The system's ANSI and OEM code pages.
UINT GetACP();
UINT GetOEMCP();

// Converts narrow text in `CodePage` to wide text. A length of -1 converts up to
// and including the terminator. With `cchWideChar` 0 returns the size needed.
// Malformed input becomes U+FFFD (one per maximal invalid subsequence) unless
// MB_ERR_INVALID_CHARS is given. Returns 0 and sets the last error on failure.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Converts wide text to narrow text in `CodePage`. Wide text is read as its
// UTF-16 form: a high and a low surrogate in sequence form one character; an
// unpaired surrogate becomes U+FFFD unless WC_ERR_INVALID_CHARS is given. For
// UTF-8 the default-character arguments must be null. Returns 0 and sets the last
// error on failure.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
