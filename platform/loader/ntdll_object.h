// NtQueryObject of the layer's "ntdll.dll": the type of the object a handle names.
// Differences from Windows: only ObjectTypeInformation is answered (other classes
// STATUS_INVALID_INFO_CLASS); the type names are those of Windows for the layer's
// objects ("File" also for folders and pipes, "Event", "Mutant", "Semaphore",
// "Thread", "Process", "Section", "Key", "Token", "WaitCompletionPacket").
#pragma once

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

enum OBJECT_INFORMATION_CLASS : ULONG {
  ObjectBasicInformation = 0,
  ObjectTypeInformation = 2,
};

// The record is followed by the name's characters, which TypeName.Buffer points at.
struct PUBLIC_OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  ULONG Reserved[22];
};

// STATUS_INVALID_HANDLE for an unknown or pseudo handle (the current process and
// thread give "Process" and "Thread"), STATUS_INFO_LENGTH_MISMATCH (with the needed
// length) when the buffer is too small.
NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                       PULONG return_length);
