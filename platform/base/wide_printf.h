// The C runtime's wide printf engine with the Windows conventions: in a wide
// format %s and %c take wide text, %S, %C, %hs and %hc narrow text (%ls, %lc,
// %ws, %wc wide); size prefixes I64, I32 and I; `l` on an integer is 32-bit and
// `L` on a floating-point value means double, and %p prints 16 upper-case
// hexadecimal digits, as on Windows. Differences from Windows: narrow arguments
// are read as UTF-8; %Z and %n print as the Linux C library does.
#pragma once

#include <cstdarg>
#include <cstddef>

// Number of characters the formatted text has (without terminator), or -1 when
// the format or an argument can't be printed.
int _vscwprintf(const wchar_t* format, va_list args);

// Prints at most `count` characters into `buffer`, adding a terminator when there
// is room. Returns the number of characters printed, or -1 when the text did not
// fit or can't be printed.
int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args);
