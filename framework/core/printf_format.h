// printf-style formatting of wide text, with the Windows conventions of the C
// runtime (%s is wide text in a wide format).
#pragma once

#include <cstdarg>
#include <string>

namespace kvn::strings {

// The formatted text; an empty string when the format can't be printed.
std::wstring vformat_printf(const wchar_t* format, va_list args);

}  // namespace kvn::strings
