// ReadProcessMemory: copies memory of a process (the own one or a process handle)
// with process_vm_readv, so an unreadable address fails quietly
// (ERROR_PARTIAL_COPY with the bytes copied, or ERROR_NOACCESS when none were).
#pragma once

#include "platform/base/win_types.h"

BOOL ReadProcessMemory(HANDLE process, LPCVOID base_address, LPVOID buffer, SIZE_T size, SIZE_T* bytes_read);
