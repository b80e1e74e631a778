// Child processes: CreateProcessW and its start-up information, ResumeThread for a
// child created suspended, process-thread attribute lists, GetCommandLineW.
// An image is a host executable at a Windows path of the machine (a program, or a
// script with "#!"), run from the file opened and checked here; the child gets the
// layer's environment (or the block given), the command line (its GetCommandLineW
// gives it back; its argv is the runtime's split of it) and, with
// STARTF_USESTDHANDLES, the inheritable standard handles named there as its
// streams: no other handle reaches it.
// Differences from Windows: there is no console; CREATE_NEW_CONSOLE and
// CREATE_NO_WINDOW give the child a session of its own and, without standard handles,
// the null device as its streams (without either flag it shares the caller's);
// a standard handle that is not inherited is the null device. No image carries a
// signing level, so a protected process (CREATE_PROTECTED_PROCESS or a protection
// level attribute) fails with ERROR_INVALID_IMAGE_HASH. The thread of the result is
// the child's main thread only for ResumeThread and waits (signalled when the child
// ends); closing it while the child is still suspended ends the child. A child that
// is suspended learns only at ResumeThread whether its image can be started (it
// then ends with 127 when it can't).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/base/win_types.h"
#include "platform/processes/process_queries.h"
#include "platform/threads/thread.h"

constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_PROTECTED_PROCESS = 0x00040000;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;

constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002;
constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL = 0x0002000B;
constexpr DWORD PROTECTION_LEVEL_SAME = 0xFFFFFFFF;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(STARTUPINFOW) == 104);

struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
using LPSTARTUPINFOEXW = STARTUPINFOEXW*;
static_assert(sizeof(STARTUPINFOEXW) == 112);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a program: TRUE with the new process's and main thread's handles and ids,
// FALSE with the last error: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND (no image),
// ERROR_DIRECTORY (no such working folder), ERROR_ACCESS_DENIED (not executable),
// ERROR_BAD_EXE_FORMAT, ERROR_INVALID_IMAGE_HASH (protected), ERROR_INVALID_PARAMETER,
// ERROR_NOT_SUPPORTED for creation flags no caller uses (debugging, ...), and for a
// handle to inherit that the child can't get: an inheritable standard handle that is no
// file or pipe end, or a handle list naming a handle other than the standard ones;
// ERROR_PIPE_LISTENING for an inheritable standard handle that is a named pipe's server
// end with no client connected.
// `command_line` may be changed by Windows; here it is only read.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);

// The attribute list: a size query (null list) fails with ERROR_INSUFFICIENT_BUFFER
// and gives the size; flags must be 0. UpdateProcThreadAttribute keeps the handle
// list and the protection level (others: ERROR_NOT_SUPPORTED); the values are read
// when the process is created, as on Windows.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count, DWORD flags,
                                       SIZE_T* size);
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                               SIZE_T size, PVOID previous_value, SIZE_T* return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

// The command line this process was started with: the one CreateProcessW gave, or,
// for a process started otherwise, its arguments joined (quoted where they hold
// blanks).
LPWSTR GetCommandLineW();

namespace kvn::platform {

// ResumeThread on the main thread of a child created suspended: true with the
// previous suspend count in `previous` when `thread` is such a handle.
bool resume_child_main_thread(HANDLE thread, DWORD& previous);

// The main thread of a child created suspended that still waits for ResumeThread, by
// its id (OpenThread); null otherwise.
std::shared_ptr<waitable> waiting_child_main_thread(DWORD id);

}  // namespace kvn::platform
