// Thread-local storage slots (TlsAlloc and companions): 1088 slots per process, as
// on Windows. A freed slot reads as null in every thread once it is allocated again.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
constexpr DWORD TLS_MINIMUM_AVAILABLE = 64;

// TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when every slot is taken.
DWORD TlsAlloc();
// The calling thread's value (null when never set); sets the last error to
// ERROR_SUCCESS, or to ERROR_INVALID_PARAMETER for a slot that is not allocated.
LPVOID TlsGetValue(DWORD index);
// FALSE with ERROR_INVALID_PARAMETER for a slot that is not allocated.
BOOL TlsSetValue(DWORD index, LPVOID value);
BOOL TlsFree(DWORD index);
