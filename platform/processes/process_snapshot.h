// Tool Help snapshots of the running processes, read from /proc.
// Differences from Windows: only TH32CS_SNAPPROCESS (others give
// ERROR_NOT_SUPPORTED); a process's exe file name is the last component of its
// image path (its command name when the image can't be read), as Linux names it
// (no ".exe"); the base priority follows the nice value (4, 6, 8, 10 or 13).
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[260];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// A snapshot of the processes running now; INVALID_HANDLE_VALUE with the last
// error on failure. Close it with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// The first / next process of the snapshot. `entry->dwSize` must be
// sizeof(PROCESSENTRY32W) (ERROR_BAD_LENGTH otherwise); FALSE with
// ERROR_NO_MORE_FILES after the last process.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
