// The one place where wide strings (wchar_t, UTF-32 here) meet their Windows
// UTF-16 form and UTF-8. Use these at every boundary where wide text leaves or
// enters the process as bytes (files, registry data, wire formats, shared memory),
// and wherever a length, hash or byte size must equal the Windows one.
// Unpaired surrogates are kept in both directions (UTF-8 carries them as
// three-byte sequences), so any Windows string round-trips.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvn::platform {

// wchar_t text to UTF-16 code units; characters above U+FFFF become surrogate pairs.
std::u16string to_utf16(std::wstring_view text);
// UTF-16 code units to wchar_t text; surrogate pairs become one character.
std::wstring from_utf16(std::u16string_view units);

// UTF-16LE bytes (2 per unit, no terminator added).
std::string to_utf16le_bytes(std::wstring_view text);
// Decodes UTF-16LE bytes; an odd trailing byte is ignored.
std::wstring from_utf16le_bytes(const void* data, std::size_t byte_count);

// Number of UTF-16 units the text has on Windows.
std::size_t utf16_length(std::wstring_view text);

// The UTF-16 units of one wide character, as to_utf16 gives them (a character
// above U+10FFFF is U+FFFD); returns their count, 1 or 2. For walking the UTF-16
// form of a text unit by unit without building a copy.
inline std::size_t utf16_units_of(wchar_t w, char16_t (&units)[2]) {
  auto c = static_cast<char32_t>(w);
  if (c >= 0x10000 && c <= 0x10FFFF) {
    c -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    return 2;
  }
  units[0] = c > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(c);
  return 1;
}

// UTF-8 (with surrogates kept as three-byte sequences). Invalid input bytes
// decode to U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

}  // namespace kvn::platform
