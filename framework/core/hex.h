// Hexadecimal text of byte sequences and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// Two lower-case digits per byte, `separator` between bytes (not after the last).
std::string bytes_to_hex(const void* bytes, std::size_t count, std::string_view separator = {});
// The same in wide text, lower-case digits when `lower_case`, else upper-case.
std::wstring bytes_to_hex_w(const void* bytes, std::size_t count, bool lower_case = true,
                            std::wstring_view separator = {});

// Reads pairs of hex digits (either case) with `separator` between pairs; the
// separator characters are skipped unread. A length that does not fit the
// pattern gives an empty result; a character that is not a hex digit throws
// std::invalid_argument.
std::vector<std::uint8_t> hex_to_bytes(std::wstring_view text, std::wstring_view separator = {});

}  // namespace kvn
