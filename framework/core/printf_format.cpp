#include "framework/core/printf_format.h"

#include "platform/base/wide_printf.h"

namespace kvn::strings {

std::wstring vformat_printf(const wchar_t* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = _vscwprintf(format, measure);
  va_end(measure);
  if (length < 1) return {};
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  // The string's own terminator slot takes the printed terminator.
  if (_vsnwprintf(text.data(), text.size() + 1, format, args) != length) return {};
  return text;
}

}  // namespace kvn::strings
