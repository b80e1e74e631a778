// The cached code-signing level of a file, set first when the file has none.
#pragma once

#include "platform/base/win_types.h"

namespace kvn::systools {

// 0 with the level in `level`, or the Windows code: 50 (ERROR_NOT_SUPPORTED)
// before Windows 8 or without the signing-level functions. `level` is 0 unless
// a level was read. Never throws.
DWORD get_cached_signing_level(HANDLE file, ULONG& level);

namespace detail {

using get_cached_signing_level_fn = BOOL (*)(HANDLE, PULONG, PULONG, UCHAR*, PULONG, PULONG);
using set_cached_signing_level_fn = BOOL (*)(PHANDLE, ULONG, ULONG, HANDLE);

// The two functions of "kernel32.dll", looked up on first use (null when
// missing); tests may replace them.
struct signing_level_functions {
  get_cached_signing_level_fn get = nullptr;
  set_cached_signing_level_fn set = nullptr;
};
signing_level_functions& signing_functions();

}  // namespace detail
}  // namespace kvn::systools
