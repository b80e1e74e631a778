#include "framework/core/base64.h"

#include <array>

namespace kvn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 128> make_decode_table() {
  std::array<std::uint8_t, 128> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr auto kDecode = make_decode_table();

// The value of one alphabet character, or kInvalid for any other character.
std::uint8_t value_of(wchar_t c) {
  auto code = static_cast<std::uint32_t>(c);
  return code < kDecode.size() ? kDecode[code] : kInvalid;
}

}  // namespace

std::wstring base64_encode(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  std::wstring out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (begin[i] << 16) | (begin[i + 1] << 8) | begin[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  if (n - i == 2) {
    std::uint32_t v = (begin[i] << 16) | (begin[i + 1] << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(L'=');
  } else if (n - i == 1) {
    std::uint32_t v = begin[i] << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.append(L"==");
  }
  return out;
}

std::vector<std::uint8_t> base64_decode(const wchar_t* text, std::size_t count) {
  std::vector<std::uint8_t> out;
  if (text == nullptr || count == 0 || count % 4 != 0) return out;
  out.reserve(count / 4 * 3);
  for (std::size_t i = 0; i < count; i += 4) {
    const bool last = i + 4 == count;
    const bool pad3 = last && text[i + 2] == L'=';
    const bool pad4 = last && text[i + 3] == L'=';
    std::uint8_t a = value_of(text[i]);
    std::uint8_t b = value_of(text[i + 1]);
    std::uint8_t c = pad3 ? 0 : value_of(text[i + 2]);
    std::uint8_t d = pad3 || pad4 ? 0 : value_of(text[i + 3]);
    if (a == kInvalid || b == kInvalid || c == kInvalid || d == kInvalid) return {};
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    if (pad3) break;
    out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
    if (pad4) break;
    out.push_back(static_cast<std::uint8_t>((c << 6) | d));
  }
  return out;
}

}  // namespace kvn
