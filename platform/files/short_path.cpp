/*
 * Checks through the path mapper that the path exists, then hands the caller's own string back
 * through the shared copy-or-size helper, exactly as it was passed in: a relative path stays
 * relative and its case is kept.
 */
#include "platform/files/short_path.h"

#include <string_view>

#include "platform/base/detail/wide_buffer.h"
#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"

DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD buffer_length) {
  if (!long_path) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  kvn::platform::mapped_path mapped;
  DWORD r = kvn::platform::path_mapper::current().map(long_path, mapped);
  if (r != ERROR_SUCCESS) return kvn::platform::fail_with(r, DWORD{0});
  if (!mapped.exists) return kvn::platform::fail_with(ERROR_FILE_NOT_FOUND, DWORD{0});
  SetLastError(ERROR_SUCCESS);
  return kvn::platform::detail::copy_out_or_size(std::wstring_view(long_path), short_path, buffer_length);
}
