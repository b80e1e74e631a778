// Case-insensitive comparison of names (files, environment variables, object
// and key names) through one fixed fold table, independent of the locale, so
// that every part of the layer agrees on which two spellings name the same thing.
// Differences from Windows: the table covers Latin, Greek, Cyrillic, Armenian
// and full-width Latin letters; other scripts compare exactly.
#pragma once

#include <string>
#include <string_view>

namespace kvn::platform {

// The upper-case form of one character used for comparison.
wchar_t fold_case(wchar_t c);
// The folded form of a whole name.
std::wstring fold_case(std::wstring_view text);
// True when the two names are equal after folding.
bool equal_folded(std::wstring_view a, std::wstring_view b);

}  // namespace kvn::platform
