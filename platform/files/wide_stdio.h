// The C runtime's wide-path stdio open, over the machine's paths.
// Differences from Windows: text mode ("t") writes bytes unchanged (no CR before LF), and
// the file is opened without the runtime's default sharing rules.
#pragma once

#include <cstdio>

#include "platform/base/win_types.h"

using errno_t = int;

// Opens a Windows path with an fopen mode ("r", "w", "a", "+", "b", "t", ", ccs=..." ignored):
// 0 and the stream, or the errno value (ENOENT, EACCES, EINVAL, ...) and a null stream.
errno_t _wfopen_s(FILE** stream, const wchar_t* file_name, const wchar_t* mode);
