// In-place edits and tests of strings: replacing, suffix test, right trim.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvn {

// Replaces every non-overlapping occurrence of `find`, left to right, never
// searching inserted text again; an empty `find` changes nothing.
std::string& replace_all(std::string& text, std::string_view find, std::string_view put);
std::wstring& replace_all(std::wstring& text, std::wstring_view find, std::wstring_view put);

// Whether `text` ends with `suffix` (exact comparison).
bool ends_with(const std::wstring& text, const wchar_t* suffix);

namespace strings {

// Cuts `text` after its last character not in `set` (`set_length` -1: the set is
// NUL-terminated).
std::wstring& trim_right(std::wstring& text, const wchar_t* set, std::ptrdiff_t set_length = -1);

}  // namespace strings
}  // namespace kvn
