// GetShortPathNameW. Differences from Windows: the machine has no short (8.3) names,
// so an existing path is its own short form, as on a volume with short names off.
#pragma once

#include "platform/base/win_types.h"

// The length without the terminator, the size needed with it when the buffer is too
// small, or 0 with the last error (ERROR_FILE_NOT_FOUND/ERROR_PATH_NOT_FOUND when absent).
DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD buffer_length);
