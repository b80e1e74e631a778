// The cached code-signing level of a file.
// Differences from Windows: the machine has no code integrity, so no file has or
// gets a cached signing level: both functions fail with ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/base/win_types.h"

BOOL GetCachedSigningLevel(HANDLE file, PULONG flags, PULONG signing_level, UCHAR* thumbprint,
                           PULONG thumbprint_size, PULONG thumbprint_algorithm);
BOOL SetCachedSigningLevel(PHANDLE source_files, ULONG source_file_count, ULONG flags, HANDLE target_file);
