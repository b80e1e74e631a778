// Wide text to UTF-8 for the root library's narrow paths, over the UTF-16 form of
// the text so that results equal the Windows ones.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"

namespace kvn::root {

// Encodes `length` characters of `text` (-1: up to its terminator) into `buffer`,
// always terminated. Returns 0; 160 for a null text or buffer or a zero size; 13 when
// the text ends in a high surrogate; 122 when the encoded text is longer than
// `buffer_size` - 2 bytes (the output is then cut).
DWORD to_utf8(const wchar_t* text, std::ptrdiff_t length, char* buffer, std::size_t buffer_size);

// The UTF-8 form in a new buffer of 4 x UTF-16 length + 1 bytes, freed with delete[];
// null on any failure.
char* to_utf8_alloc(const wchar_t* text);

}  // namespace kvn::root
