/*
 * Converts bytes to hex digits and back. Both writers share append_hex and differ in character
 * type and digit table, while the reader works out the byte count from the text's length before it
 * looks at a single digit.
 */
#include "framework/core/hex.h"

#include <limits>
#include <stdexcept>

namespace kvn {

namespace {

// 2 × count + separator × (count − 1), saturated on overflow.
std::size_t hex_capacity(std::size_t count, std::size_t separator) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (count == 0) return 0;
  // Tested before doubling, since 2 * count would wrap around to a small number.
  if (count > kMax / 2) return kMax;
  std::size_t digits = 2 * count;
  std::size_t gaps = count - 1;
  // Dividing the remaining room avoids overflow in the product. Three bytes with a one-character
  // separator need 6 + 2 = 8 characters.
  if (separator != 0 && gaps > (kMax - digits) / separator) return kMax;
  return digits + separator * gaps;
}

template <typename Char>
void append_hex(std::basic_string<Char>& out, const void* bytes, std::size_t count, const char* digits,
                std::basic_string_view<Char> separator) {
  std::size_t capacity = hex_capacity(count, separator.size());
  // The saturated value means the size can't be represented, so no reservation is attempted with
  // it.
  if (capacity != std::numeric_limits<std::size_t>::max()) out.reserve(capacity);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.append(separator);
    // The high half of the byte comes first: 0xA7 writes digit 10 and then digit 7.
    out.push_back(static_cast<Char>(digits[p[i] >> 4]));
    out.push_back(static_cast<Char>(digits[p[i] & 0x0F]));
  }
}

std::uint8_t hex_char_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return static_cast<std::uint8_t>(c - L'0');
  if (c >= L'a' && c <= L'f') return static_cast<std::uint8_t>(c - L'a' + 10);
  if (c >= L'A' && c <= L'F') return static_cast<std::uint8_t>(c - L'A' + 10);
  throw std::invalid_argument("invalid hex_char_value<wchar_t>");
}

}  // namespace

std::string bytes_to_hex(const void* bytes, std::size_t count, std::string_view separator) {
  std::string out;
  append_hex(out, bytes, count, "0123456789abcdef", separator);
  return out;
}

std::wstring bytes_to_hex_w(const void* bytes, std::size_t count, bool lower_case, std::wstring_view separator) {
  std::wstring out;
  append_hex(out, bytes, count, lower_case ? "0123456789abcdef" : "0123456789ABCDEF", separator);
  return out;
}

std::vector<std::uint8_t> hex_to_bytes(std::wstring_view text, std::wstring_view separator) {
  std::vector<std::uint8_t> bytes;
  if (text.empty()) return bytes;
  const std::size_t stride = separator.size() + 2;
  // Adding one separator makes up for the missing one after the last pair, so valid lengths are
  // exact multiples of the stride. 01:ab has 5 characters, padded to 6, and with a stride of 3
  // that is 2 bytes, read at positions 0 and 3.
  const std::size_t padded = text.size() + separator.size();
  if (padded % stride != 0) return bytes;
  const std::size_t count = padded / stride;
  bytes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = i * stride;
    // The length check above guarantees that at + 1 is inside the text. The pair ab gives 10 * 16
    // + 11 = 171.
    bytes.push_back(static_cast<std::uint8_t>((hex_char_value(text[at]) << 4) | hex_char_value(text[at + 1])));
  }
  return bytes;
}

}  // namespace kvn
