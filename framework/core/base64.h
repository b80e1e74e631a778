// Base64 in the standard alphabet (A-Z, a-z, 0-9, '+', '/', '=' fill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvn {

// 4 characters for every 3 bytes, the last group filled with '='.
std::wstring base64_encode(const std::uint8_t* begin, const std::uint8_t* end);

// Decodes `count` characters. The last group yields one byte when its third
// character is '=', two when only its fourth is. A count of 0 or not a multiple
// of 4, or a character outside the alphabet ('=' anywhere but those fill places
// included), gives an empty result.
std::vector<std::uint8_t> base64_decode(const wchar_t* text, std::size_t count);

}  // namespace kvn
