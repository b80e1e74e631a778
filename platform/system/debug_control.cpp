#include "platform/system/debug_control.h"

#include "platform/base/ntstatus.h"

NTSTATUS NtSystemDebugControl(SYSDBG_COMMAND, PVOID, ULONG, PVOID, ULONG, PULONG ReturnLength) {
  if (ReturnLength != nullptr) *ReturnLength = 0;
  return STATUS_NOT_SUPPORTED;
}
