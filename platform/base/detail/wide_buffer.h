// Copying a result string into a caller's WCHAR buffer with the Win32 return
// conventions.
#pragma once

#include <cstring>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// The common convention (GetCurrentDirectoryW, GetEnvironmentVariableW, ...):
// when the text and its terminator fit, copies them and returns the length
// without the terminator; otherwise returns the size needed with the terminator.
inline DWORD copy_out_or_size(std::wstring_view text, LPWSTR buffer, DWORD buffer_size) {
  if (buffer && buffer_size > text.size()) {
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
  }
  return static_cast<DWORD>(text.size() + 1);
}

// GetModuleFileNameW's convention: copies what fits, terminated; returns the
// number of characters copied without the terminator, or `buffer_size` with
// ERROR_INSUFFICIENT_BUFFER when the text was cut.
inline DWORD copy_out_truncated(std::wstring_view text, LPWSTR buffer, DWORD buffer_size) {
  if (!buffer || buffer_size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < buffer_size) {
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
  }
  std::wmemcpy(buffer, text.data(), buffer_size - 1);
  buffer[buffer_size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return buffer_size;
}

}  // namespace kvn::platform::detail
