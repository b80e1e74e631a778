// The name of the account the calling process runs as.
// Differences from Windows: the host account of the process (its uid in digits when the
// account has no name).
#pragma once

#include "platform/base/win_types.h"

// Copies the user name and its terminator; `size` is the buffer's length in characters
// on entry and the copied length with terminator on return. FALSE with
// ERROR_INSUFFICIENT_BUFFER (and the needed size) when the buffer is too small.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
