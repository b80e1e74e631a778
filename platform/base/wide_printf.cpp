#include "platform/base/wide_printf.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <cstring>
#include <string>

namespace {

bool is_flag(wchar_t c) { return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0'; }
bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool is_integer_conversion(wchar_t c) {
  return c == L'd' || c == L'i' || c == L'o' || c == L'u' || c == L'x' || c == L'X';
}
bool is_float_conversion(wchar_t c) {
  return c == L'f' || c == L'F' || c == L'e' || c == L'E' || c == L'g' || c == L'G' || c == L'a' || c == L'A';
}

// Rewrites a Windows wide format into the Linux C library's form.
std::wstring translate_format(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p != L'\0';) {
    if (*p != L'%') {
      out.push_back(*p++);
      continue;
    }
    out.push_back(*p++);
    if (*p == L'%') {
      out.push_back(*p++);
      continue;
    }
    while (is_flag(*p)) out.push_back(*p++);
    if (*p == L'*')
      out.push_back(*p++);
    else
      while (is_digit(*p)) out.push_back(*p++);
    if (*p == L'.') {
      out.push_back(*p++);
      if (*p == L'*')
        out.push_back(*p++);
      else
        while (is_digit(*p)) out.push_back(*p++);
    }
    std::wstring size;
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
      size = L"I64", p += 3;
    } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
      size = L"I32", p += 3;
    } else if (p[0] == L'I') {
      size = L"I", p += 1;
    } else if ((p[0] == L'h' && p[1] == L'h') || (p[0] == L'l' && p[1] == L'l')) {
      size.assign(p, 2), p += 2;
    } else if (*p == L'h' || *p == L'l' || *p == L'w' || *p == L'L' || *p == L'z' || *p == L'j' || *p == L't') {
      size.assign(p, 1), p += 1;
    }
    const wchar_t conversion = *p;
    if (conversion == L'\0') break;
    ++p;
    const bool narrow_size = size == L"h";
    const bool wide_size = size == L"l" || size == L"w";
    switch (conversion) {
      case L's':
        out += narrow_size ? L"s" : L"ls";
        break;
      case L'c':
        out += narrow_size ? L"c" : L"lc";
        break;
      case L'S':
        out += wide_size ? L"ls" : L"s";
        break;
      case L'C':
        out += wide_size ? L"lc" : L"c";
        break;
      case L'p': {
        // The Windows runtime prints a pointer as 16 upper-case hexadecimal digits.
        const auto dot = out.find(L'.', out.rfind(L'%'));
        if (dot != std::wstring::npos) out.erase(dot);
        out += L".16llX";
        break;
      }
      default:
        if (is_integer_conversion(conversion)) {
          if (size == L"I64" || size == L"ll")
            out += L"ll";
          else if (size == L"I")
            out += L"z";
          else if (size == L"h" || size == L"hh" || size == L"z" || size == L"j" || size == L"t")
            out += size;
          // "l" and "I32" are 32-bit: no modifier.
        } else if (!is_float_conversion(conversion) && size != L"L") {
          out += size;
        }
        out.push_back(conversion);
    }
  }
  return out;
}

// Prints into a memory stream with UTF-8 as the narrow encoding; the text or -1.
int print_to_string(const wchar_t* format, va_list args, std::wstring& text) {
  if (format == nullptr) return -1;
  const std::wstring translated = translate_format(format);
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
  wchar_t* buffer = nullptr;
  size_t size = 0;
  int result = -1;
  if (FILE* stream = open_wmemstream(&buffer, &size)) {
    result = vfwprintf(stream, translated.c_str(), args);
    if (fclose(stream) != 0) result = -1;
  }
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  if (utf8 != static_cast<locale_t>(0)) freelocale(utf8);
  if (result >= 0 && buffer != nullptr) text.assign(buffer, size);
  free(buffer);
  return result < 0 ? -1 : static_cast<int>(text.size());
}

}  // namespace

int _vscwprintf(const wchar_t* format, va_list args) {
  std::wstring text;
  return print_to_string(format, args, text);
}

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) {
  std::wstring text;
  if (print_to_string(format, args, text) < 0 || buffer == nullptr) return -1;
  if (text.size() > count) {
    std::wmemcpy(buffer, text.data(), count);
    return -1;
  }
  std::wmemcpy(buffer, text.data(), text.size());
  if (text.size() < count) buffer[text.size()] = L'\0';
  return static_cast<int>(text.size());
}
