/*
 * Encodes wide text as UTF-8 by way of UTF-16 units, joining surrogate pairs into one code point
 * before the bytes are made. Output stops at the first failure, and what was written up to there
 * stays in the buffer, terminated. The allocating form sizes its buffer so that the length limit
 * can't be hit.
 */
#include "framework/root/utf8.h"

#include <cwchar>
#include <new>
#include <string>

#include "platform/base/utf16.h"

namespace kvn::root {
namespace {

// Appends the bytes of one code point when they fit below `limit`; false otherwise.
bool put(char* buffer, std::size_t& at, std::size_t limit, std::uint32_t cp) {
  char bytes[4];
  std::size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // For example 0x20AC becomes E2 82 AC.
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  // A code point goes in whole or not at all, so cut output never ends inside a sequence.
  if (at + n > limit) return false;
  for (std::size_t i = 0; i < n; ++i) buffer[at++] = bytes[i];
  return true;
}

}  // namespace

DWORD to_utf8(const wchar_t* text, std::ptrdiff_t length, char* buffer, std::size_t buffer_size) {
  if (!buffer || buffer_size == 0) return 160;
  buffer[0] = 0;
  if (!text) return 160;
  std::size_t count = length < 0 ? std::wcslen(text) : static_cast<std::size_t>(length);
  if (count == 0) return 0;
  std::u16string units = platform::to_utf16(std::wstring_view(text, count));
  // The encoded text may use at most buffer_size - 2 bytes.
  std::size_t limit = buffer_size >= 2 ? buffer_size - 2 : 0;
  std::size_t at = 0;
  DWORD result = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 == units.size()) {
        result = 13;
        break;
      }
      if (units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
        // partner, except a high one at the end, is encoded alone in three bytes.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      }
    }
    if (!put(buffer, at, limit, cp)) {
      result = 122;
      break;
    }
  }
  buffer[at] = 0;
  return result;
}

char* to_utf8_alloc(const wchar_t* text) {
  if (!text) return nullptr;
  std::size_t units = platform::utf16_length(text);
  std::size_t size = 4 * units + 1;
  // Empty text would give size 1, which is raised to 2.
  char* buffer = new (std::nothrow) char[size < 2 ? 2 : size];
  if (!buffer) return nullptr;
  if (to_utf8(text, -1, buffer, size < 2 ? 2 : size) != 0) {
    delete[] buffer;
    return nullptr;
  }
  return buffer;
}

}  // namespace kvn::root
