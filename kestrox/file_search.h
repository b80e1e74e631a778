// The content filter's search: whether a file holds a given byte sequence.
#pragma once

#include <string>

namespace kvn::kestrox {

// Exact byte search of `text` in the file at `path` over read-only mapped windows
// (Boyer-Moore-Horspool within each window, consecutive windows overlapping so that
// every position is searched once). An empty text is found without opening the
// file. Throws kvn::exceptions::error when the file can't be opened or mapped (an
// empty file has no mapping: "Unable to retrieve size of uninitialized mapping!").
bool FileContainsText(const std::string& text, const std::wstring& path);

}  // namespace kvn::kestrox
