/*
 * Converts text both ways between UTF-8 and wide characters, keeping no state between calls. Each
 * conversion checks its arguments, then its flags, and then walks the input one character at a
 * time, storing the result if a buffer was given and counting it either way. A size query
 * therefore runs the same loop as a real conversion and meets the same malformed input. A failure
 * midway leaves in the buffer what was already stored.
 */
#include "platform/base/codepages.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/base/errors.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_utf8_code_page(UINT code_page) {
  return code_page == CP_UTF8 || code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_THREAD_ACP;
}

// Decodes one character at `s[i]`; returns the number of bytes consumed (at
// least 1) and sets `valid` to false for a maximal invalid subsequence, which
// stands for exactly one replacement character.
std::size_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t i, char32_t& out, bool& valid) {
  unsigned char b = s[i];
  valid = false;
  out = kReplacement;
  if (b < 0x80) {
    out = b;
    valid = true;
    return 1;
  }
  int extra;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t c;
  // Lead bytes 0xC0 and 0xC1 are refused because they could only spell characters below 0x80 in
  // overlong form.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2, c = b & 0x0F;
    // The narrowed bounds apply to the first continuation byte only: after 0xE0 or 0xF0 they shut
    // out overlong forms, and after 0xF4 values above 0x10FFFF.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3, c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t used = 1;
  for (int k = 0; k < extra; ++k) {
    if (i + used >= n) return used;
    unsigned char cont = s[i + used];
    // The offending byte is not consumed, so it is decoded afresh as the next character: E2 82 41
    // gives one replacement for the first two bytes, then 'A'.
    if (cont < low || cont > high) return used;
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (cont & 0x3F);
    ++used;
  }
  out = c;
  valid = true;
  return used;
}

// Appends the UTF-8 bytes of `c` to `out` when there is room; returns the count.
std::size_t encode_utf8(char32_t c, unsigned char* out) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

UINT GetACP() { return CP_UTF8; }
UINT GetOEMCP() { return CP_UTF8; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  // Empty input is an error, so a return of 0 always means failure: a conversion that succeeds
  // yields at least one unit.
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (lpWideCharStr == nullptr && cchWideChar != 0) ||
      (lpWideCharStr != nullptr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)))
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, 0);
  if (!is_utf8_code_page(CodePage)) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, 0);
  if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) return kvn::platform::fail_with(ERROR_INVALID_FLAGS, 0);

  // With -1 the terminator is counted and converted like any other character, so "abc" returns 4.
  // With an explicit length no terminator is added.
  std::size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n;) {
    char32_t c;
    bool valid;
    i += decode_utf8(s, n, i, c, valid);
    // Tested before the room check, so a strict size query also fails on malformed input.
    if (!valid && (dwFlags & MB_ERR_INVALID_CHARS) != 0)
      return kvn::platform::fail_with(ERROR_NO_UNICODE_TRANSLATION, 0);
    if (cchWideChar != 0) {
      if (written >= static_cast<std::size_t>(cchWideChar))
        return kvn::platform::fail_with(ERROR_INSUFFICIENT_BUFFER, 0);
      lpWideCharStr[written] = static_cast<wchar_t>(c);
    }
    ++written;
    // The count is returned as an int. With a buffer the room check fails first, so this limit
    // matters to size queries.
    if (written > 0x7FFFFFFF) return kvn::platform::fail_with(ERROR_ARITHMETIC_OVERFLOW, 0);
  }
  return static_cast<int>(written);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
      (lpMultiByteStr != nullptr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)))
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, 0);
  if (!is_utf8_code_page(CodePage)) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, 0);
  if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, 0);
  if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) return kvn::platform::fail_with(ERROR_INVALID_FLAGS, 0);

  std::size_t n = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<char32_t>(lpWideCharStr[i]);
    bool valid = true;
    // A high surrogate in the last position has nothing to pair with and falls to the branch
    // below.
    if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(static_cast<char32_t>(lpWideCharStr[i + 1]))) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is skipped here,
      // on top of the loop's own step.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(lpWideCharStr[i + 1]) - 0xDC00);
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c) || c > 0x10FFFF) {
      valid = false;
      c = kReplacement;
    }
    if (!valid && (dwFlags & WC_ERR_INVALID_CHARS) != 0)
      return kvn::platform::fail_with(ERROR_NO_UNICODE_TRANSLATION, 0);
    // Encoding goes through a local array of the longest form, four bytes, so the length is known
    // before the caller's buffer is touched and a character is never stored in part.
    unsigned char bytes[4];
    std::size_t count = encode_utf8(c, bytes);
    if (cbMultiByte != 0) {
      if (written + count > static_cast<std::size_t>(cbMultiByte))
        return kvn::platform::fail_with(ERROR_INSUFFICIENT_BUFFER, 0);
      std::memcpy(lpMultiByteStr + written, bytes, count);
    }
    written += count;
    if (written > 0x7FFFFFFF) return kvn::platform::fail_with(ERROR_ARITHMETIC_OVERFLOW, 0);
  }
  return static_cast<int>(written);
}
