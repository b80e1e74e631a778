// NtSystemDebugControl: the machine has no kernel debugger interface and writes
// no kernel dumps, so every command fails with STATUS_NOT_SUPPORTED.
#pragma once

#include "platform/base/win_types.h"

enum SYSDBG_COMMAND {
  SysDbgGetTriageDump = 29,
  SysDbgGetLiveKernelDump = 37,
};

// STATUS_NOT_SUPPORTED, with *ReturnLength (when given) set to 0.
NTSTATUS NtSystemDebugControl(SYSDBG_COMMAND Command, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                              ULONG OutputBufferLength, PULONG ReturnLength);
