// The debugger functions: DebugActiveProcess, WaitForDebugEvent,
// ContinueDebugEvent and DebugActiveProcessStop over ptrace.
// Every thread of the debuggee is seized (PTRACE_SEIZE, new threads followed with
// PTRACE_O_TRACECLONE). The debuggee's exception dispatch (platform/exceptions/)
// reports to its tracer what Windows reports to a debugger: each RaiseException as
// a first-chance exception event and an exception that no handler took as a
// second-chance one. The reporting thread stops in a signal-delivery stop of a
// signal the layer ignores, so the kernel holds it until the debugger continues it
// and lets it run on when the debugger ends (then the signal is ignored).
// While an exception event is being reported, all threads of the debuggee are
// stopped, as on Windows, until ContinueDebugEvent.
// Differences from Windows: ptrace ties a debuggee to the thread that attached it,
// so WaitForDebugEvent, ContinueDebugEvent, DebugActiveProcessStop and a
// MiniDumpWriteDump of the debuggee must come from the thread that called
// DebugActiveProcess (calls from another thread see no such debuggee); the
// debuggee is never killed when the debugger ends (as after
// DebugSetProcessKillOnExit(FALSE)); hardware faults that a handler takes and
// C++ throws are not reported (only RaiseException and unhandled exceptions);
// a process that runs another program (execve) is reported as ended
// (EXIT_PROCESS_DEBUG_EVENT, exit code 0) and let go before the new program runs:
// nobody asked for that program to be debugged, and one that gains rights through
// exec (a set-user-id program) must not stay in the hands of the old one's debugger;
// there are no DLL, debug-string or RIP events and no initial breakpoint; the
// handles of the create events are null; the context of a thread at an exception
// event is read with kvn::platform::GetDebugEventContext (the layer's thread
// handles do not reach other processes); WaitForDebugEvent polls the debuggees'
// states (a wait ends at most a few milliseconds after an event).
#pragma once

#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"

constexpr DWORD EXCEPTION_DEBUG_EVENT = 1;
constexpr DWORD CREATE_THREAD_DEBUG_EVENT = 2;
constexpr DWORD CREATE_PROCESS_DEBUG_EVENT = 3;
constexpr DWORD EXIT_THREAD_DEBUG_EVENT = 4;
constexpr DWORD EXIT_PROCESS_DEBUG_EVENT = 5;
constexpr DWORD LOAD_DLL_DEBUG_EVENT = 6;
constexpr DWORD UNLOAD_DLL_DEBUG_EVENT = 7;
constexpr DWORD OUTPUT_DEBUG_STRING_EVENT = 8;
constexpr DWORD RIP_EVENT = 9;

constexpr DWORD DBG_CONTINUE = 0x00010002;
constexpr DWORD DBG_EXCEPTION_NOT_HANDLED = 0x80010001;

struct EXCEPTION_DEBUG_INFO {
  EXCEPTION_RECORD ExceptionRecord;
  DWORD dwFirstChance;
};

struct CREATE_THREAD_DEBUG_INFO {
  HANDLE hThread;
  LPVOID lpThreadLocalBase;
  LPVOID lpStartAddress;
};

struct CREATE_PROCESS_DEBUG_INFO {
  HANDLE hFile;
  HANDLE hProcess;
  HANDLE hThread;
  LPVOID lpBaseOfImage;
  DWORD dwDebugInfoFileOffset;
  DWORD nDebugInfoSize;
  LPVOID lpThreadLocalBase;
  LPVOID lpStartAddress;
  LPVOID lpImageName;
  WORD fUnicode;
};

struct EXIT_THREAD_DEBUG_INFO {
  DWORD dwExitCode;
};

struct EXIT_PROCESS_DEBUG_INFO {
  DWORD dwExitCode;
};

struct LOAD_DLL_DEBUG_INFO {
  HANDLE hFile;
  LPVOID lpBaseOfDll;
  DWORD dwDebugInfoFileOffset;
  DWORD nDebugInfoSize;
  LPVOID lpImageName;
  WORD fUnicode;
};

struct UNLOAD_DLL_DEBUG_INFO {
  LPVOID lpBaseOfDll;
};

struct OUTPUT_DEBUG_STRING_INFO {
  LPSTR lpDebugStringData;
  WORD fUnicode;
  WORD nDebugStringLength;
};

struct RIP_INFO {
  DWORD dwError;
  DWORD dwType;
};

struct DEBUG_EVENT {
  DWORD dwDebugEventCode;
  DWORD dwProcessId;
  DWORD dwThreadId;
  union {
    EXCEPTION_DEBUG_INFO Exception;
    CREATE_THREAD_DEBUG_INFO CreateThread;
    CREATE_PROCESS_DEBUG_INFO CreateProcessInfo;
    EXIT_THREAD_DEBUG_INFO ExitThread;
    EXIT_PROCESS_DEBUG_INFO ExitProcess;
    LOAD_DLL_DEBUG_INFO LoadDll;
    UNLOAD_DLL_DEBUG_INFO UnloadDll;
    OUTPUT_DEBUG_STRING_INFO DebugString;
    RIP_INFO RipInfo;
  } u;
};
using LPDEBUG_EVENT = DEBUG_EVENT*;

// Attaches the calling thread as the debugger of the process: FALSE with
// ERROR_INVALID_PARAMETER for this process, a process that does not exist or one
// this thread already debugs, ERROR_ACCESS_DENIED when the kernel refuses (another
// tracer, Yama, no CAP_SYS_PTRACE). The first events are the create-process event
// and a create-thread event for each other thread.
BOOL DebugActiveProcess(DWORD dwProcessId);

// The next debug event of a debuggee of the calling thread: FALSE with
// ERROR_SEM_TIMEOUT when none came within the time (INFINITE: no limit).
BOOL WaitForDebugEvent(LPDEBUG_EVENT lpDebugEvent, DWORD dwMilliseconds);

// Continues the thread that reported the last event of the process: for a
// first-chance exception DBG_CONTINUE makes RaiseException return at once and
// DBG_EXCEPTION_NOT_HANDLED lets the process's own handlers see it; after a
// second-chance exception the process ends either way. FALSE with
// ERROR_INVALID_PARAMETER when that thread reported no event still pending.
BOOL ContinueDebugEvent(DWORD dwProcessId, DWORD dwThreadId, DWORD dwContinueStatus);

// Detaches from the process, which runs on (an exception being reported goes on
// as not handled). FALSE with ERROR_INVALID_PARAMETER when the calling thread does
// not debug it.
BOOL DebugActiveProcessStop(DWORD dwProcessId);

namespace kvn::platform {

// The CPU context of the exception that the thread of the process is reporting
// (between WaitForDebugEvent and ContinueDebugEvent of its exception event):
// FALSE with ERROR_INVALID_PARAMETER otherwise.
BOOL GetDebugEventContext(DWORD process_id, DWORD thread_id, CONTEXT* context);

// Whether the debuggee still runs the program that it ran when its last event came,
// as far as its threads show: FALSE when one of them vanished without an end (the
// way an exec in another thread takes its id), when a thread held in a stop was woken
// by a kill (an exec ends every other thread; the process may be ending), when the
// exec stop was seen, or when the calling thread does not debug the process
// (ERROR_INVALID_PARAMETER). Called between WaitForDebugEvent and ContinueDebugEvent
// of an exception event, when every thread is held: TRUE then means that no thread
// can run another program before ContinueDebugEvent, so what is read of the process
// meanwhile is of the image that reported the exception. Takes no status out of order.
BOOL DebuggeeImageUnchanged(DWORD process_id);

// Gives the process `debugger_pid` the consent to debug this one that the host's
// policy may ask of a debuggee (Yama's ptrace_scope 1 lets only ancestors and
// processes named with PR_SET_PTRACER attach). TRUE also where no consent is
// needed; FALSE with ERROR_ACCESS_DENIED when the kernel refused it.
BOOL AllowDebugger(DWORD debugger_pid);

// The process whose thread debugs the calling thread (ptrace's tracer is a thread:
// this is that thread's process): 0 when the thread has no debugger, or when its
// debugger can't be named (it ended meanwhile). Safe on the crash path, on an
// alternate signal stack too: raw reads into a small stack buffer, no allocation, no
// lock.
DWORD ThreadDebuggerProcess();

}  // namespace kvn::platform
