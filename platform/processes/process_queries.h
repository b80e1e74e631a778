// Questions about a process, answered from /proc: its image path in the NT
// device form, the file behind a mapped address, its priority class, times,
// memory counters and handle count, and the ids of the running processes.
// Differences from Windows: the priority class follows the process's nice value;
// K32GetMappedFileNameW answers for the calling process only (ERROR_NOT_SUPPORTED
// for others); paths are in the device form of platform/files/volumes.h; the
// handle count is the open descriptors (/proc/<pid>/fd), plus the entries of the
// layer's handle table for the own process; PagefileUsage is the private
// writable memory (VmData), not a commit charge the kernel keeps per process.
#pragma once

#include <sys/types.h>

#include "platform/base/win_types.h"

constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);
using PPROCESS_MEMORY_COUNTERS = PROCESS_MEMORY_COUNTERS*;

namespace kvn::platform {

// The host process id behind a process handle (the pseudo handle included);
// false with ERROR_INVALID_HANDLE for other handles.
bool process_id_of(HANDLE process, pid_t& pid);
// The priority class and base priority of a nice value.
DWORD priority_class_for_nice(int nice);
LONG base_priority_for_nice(int nice);

}  // namespace kvn::platform

// The process's image in the device form ("\Device\HarddiskVolume3\..."); the
// characters copied (without the terminator), 0 with the last error on failure
// (ERROR_ACCESS_DENIED when the image can't be read, ERROR_INSUFFICIENT_BUFFER).
DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR image_file_name, DWORD size);
// The file mapped at `address` in the calling process (a module or a mapped
// view) in the device form; 0 with ERROR_INVALID_ADDRESS when no file is mapped
// there, ERROR_INSUFFICIENT_BUFFER when it doesn't fit.
DWORD K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR file_name, DWORD size);
// 0 with the last error on failure.
DWORD GetPriorityClass(HANDLE process);
// Creation time (FILETIME), exit time (zero while running), kernel and user time.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time, LPFILETIME kernel_time,
                     LPFILETIME user_time);
// Page faults (minor + major, /proc/<pid>/stat), working set (VmRSS) with its peak
// (VmHWM), pagefile usage (VmData: private writable mappings, touched or not) with
// its peak (the larger of VmData and the peak seen by earlier calls of this
// process); the pool quotas are 0.
BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);
// The number of open handles: FALSE with the last error on failure.
BOOL GetProcessHandleCount(HANDLE process, PDWORD handle_count);
constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;
// The process's image as a Win32 path (flags 0) or in the device form
// (PROCESS_NAME_NATIVE). *size holds the buffer's characters and receives the
// characters copied (without the terminator); FALSE with ERROR_INSUFFICIENT_BUFFER
// when it doesn't fit, ERROR_ACCESS_DENIED when the image can't be read.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exe_name, PDWORD size);
// The ids of the running processes, as many as fit in `cb` bytes; *bytes_returned
// receives the bytes filled (a full array means there may be more).
BOOL K32EnumProcesses(DWORD* process_ids, DWORD cb, LPDWORD bytes_returned);
