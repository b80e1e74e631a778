// Case-insensitive comparison, equality and hashing of text. Wide text is
// compared and hashed over its UTF-16 units, as on Windows. Under the classic
// locale only the ASCII letters are folded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>
#include <string_view>

namespace kvn::strings {

// A process-wide copy of the classic locale.
const std::locale& classic_locale();

// Compares at most `n` UTF-16 units without regard to case; when the compared
// units are equal and fewer than `n` were available, the shorter text is smaller.
// Negative, 0 or positive.
int icompare_n(std::wstring_view a, std::wstring_view b, std::size_t n, const std::locale& locale);
int icompare(std::wstring_view a, std::wstring_view b, std::size_t n = std::numeric_limits<std::size_t>::max(),
             const std::locale& locale = classic_locale());

namespace nocase {

// -1, 0 or 1; bytes compare as signed 8-bit values after folding.
int compare(std::string_view a, std::string_view b, const std::locale& locale = classic_locale());

// Equal length and equal after folding A-Z (the key equality of the
// case-insensitive maps).
struct string_view_equal {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const;
};

bool equals(std::wstring_view a, std::wstring_view b);

// 64-bit FNV-1a over the UTF-16 units with a-z folded to upper case; equal under
// string_view_equal means equal hashes.
struct string_view_hasher {
  using is_transparent = void;
  std::uint64_t operator()(std::wstring_view text) const;
};

}  // namespace nocase
}  // namespace kvn::strings
