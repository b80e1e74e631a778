// Splitting text at any character of a delimiter set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// The pieces between delimiters, in order, the piece after the last delimiter
// included. Empty pieces are kept only with `keep_empty`; with `unique` a piece
// equal (exactly) to one already collected is dropped.
std::vector<std::wstring> split(std::wstring_view text, std::wstring_view delimiters, bool keep_empty = false,
                                bool unique = false);
// The same, appending to `out`; `unique` also compares with what `out` held before.
void split_into(std::wstring_view text, std::wstring_view delimiters, std::vector<std::wstring>& out,
                bool keep_empty = false, bool unique = false);
// Narrow text; an empty delimiter set makes the whole text one piece.
std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool keep_empty = false);

}  // namespace kvn
