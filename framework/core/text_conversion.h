// Conversions between wide text and UTF-8 or a code page, over the system's
// MultiByteToWideChar and WideCharToMultiByte. Malformed input is replaced by
// U+FFFD, never rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/codepages.h"

namespace kvn {

// Narrow text in `code_page` to wide text; `length` -1 means NUL-terminated (a
// null pointer then counts as empty). Throws std::invalid_argument for a null
// pointer with another length, gsl::narrowing_error for a length above INT_MAX,
// std::runtime_error when the system conversion fails.
std::wstring to_wide(const char* text, std::ptrdiff_t length, UINT code_page = CP_UTF8);
std::wstring to_wide(std::string_view text, UINT code_page = CP_UTF8);
// Appends the wide form of `text` to `out` in one conversion pass (the same
// characters as to_wide), for callers that reuse a buffer. Failures as for
// to_wide; `out` is left as it was.
void append_wide(std::wstring& out, std::string_view text, UINT code_page = CP_UTF8);

// Wide text to UTF-8; `length` in wide units, -1 for NUL-terminated. Failures as
// for to_wide.
std::string to_narrow(const wchar_t* text, std::ptrdiff_t length = -1);
std::string to_narrow(std::wstring_view text);

namespace strings {

// Text in the ANSI code page to UTF-8. Failures as for to_wide and to_narrow.
std::string acp_to_utf8(std::string_view text);

}  // namespace strings
}  // namespace kvn
