/*
 * Converts text between a code page and wide characters, and from wide characters to UTF-8. The
 * view overloads pass on to the pointer overloads, which settle the length, measure the result
 * with one system call and fill it with a second. append_wide needs only one call, because it
 * reserves the largest possible size and then shrinks. Bad arguments throw std::invalid_argument,
 * a length beyond int throws from gsl::narrow, and a failed system call throws std::runtime_error.
 */
#include "framework/core/text_conversion.h"

#include <cstring>
#include <cwchar>
#include <gsl/narrow>
#include <stdexcept>

namespace kvn {

std::wstring to_wide(const char* text, std::ptrdiff_t length, UINT code_page) {
  if (length == -1) length = text == nullptr ? 0 : static_cast<std::ptrdiff_t>(std::strlen(text));
  // Null is accepted only as empty text, which is what a default-constructed view passes.
  if (text == nullptr && length != 0) throw std::invalid_argument("to_wide<char> invalid arguments");
  if (length < 0) throw std::invalid_argument("to_wide<char> invalid arguments");
  // The system call treats a count of 0 as an error, so empty text has to return before it.
  if (length == 0) return {};
  const int count = gsl::narrow<int>(length);
  int needed = MultiByteToWideChar(code_page, 0, text, count, nullptr, 0);
  if (needed == 0) throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(code_page, 0, text, count, result.data(), needed) == 0)
    throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  return result;
}

std::wstring to_wide(std::string_view text, UINT code_page) {
  return to_wide(text.data(), static_cast<std::ptrdiff_t>(text.size()), code_page);
}

void append_wide(std::wstring& out, std::string_view text, UINT code_page) {
  if (text.empty()) return;
  // Runs before the string grows, so a length that doesn't fit leaves out unchanged.
  const int count = gsl::narrow<int>(text.size());
  // A narrow character never gives more than one wide character per byte, so the
  // text's length bounds what is written.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  const int written = MultiByteToWideChar(code_page, 0, text.data(), count, out.data() + start, count);
  if (written <= 0) {
    // Takes the added space off again, so the caller's text is intact when the exception leaves.
    out.resize(start);
    throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  }
  // Two bytes that form one character grow the string by 2 and leave it 1 longer.
  out.resize(start + static_cast<std::size_t>(written));
}

std::string to_narrow(const wchar_t* text, std::ptrdiff_t length) {
  if (length == -1) length = text == nullptr ? 0 : static_cast<std::ptrdiff_t>(std::wcslen(text));
  if (text == nullptr && length != 0) throw std::invalid_argument("to_narrow<wchar_t> invalid arguments");
  if (length < 0) throw std::invalid_argument("to_narrow<wchar_t> invalid arguments");
  if (length == 0) return {};
  const int count = gsl::narrow<int>(length);
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (needed == 0) throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  std::string result(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, count, result.data(), needed, nullptr, nullptr) == 0)
    throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  return result;
}

std::string to_narrow(std::wstring_view text) {
  return to_narrow(text.data(), static_cast<std::ptrdiff_t>(text.size()));
}

namespace strings {

std::string acp_to_utf8(std::string_view text) {
  // Wide text is the step between the two encodings.
  std::wstring wide = to_wide(text, CP_ACP);
  return to_narrow(wide);
}

}  // namespace strings
}  // namespace kvn
