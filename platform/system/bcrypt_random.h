// BCryptGenRandom: random bytes from the system's random-number generator.
// Differences from Windows: only the system-preferred generator is offered (an
// algorithm handle is refused with STATUS_INVALID_HANDLE); the bytes come from the
// kernel's random pool.
#pragma once

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

using BCRYPT_ALG_HANDLE = void*;
using PUCHAR = unsigned char*;

constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Fills cbBuffer bytes; STATUS_SUCCESS, STATUS_INVALID_PARAMETER for a missing
// buffer or other flags, STATUS_UNSUCCESSFUL when the pool can't be read.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);
