// Structured exceptions: the x64 exception record and CPU context, the exception
// codes, RaiseException, vectored handlers and the top-level filter.
// Differences from Windows: the filters of `__try`/`__except` are the guarded
// regions of platform/exceptions/guarded.h; a handler's changes to the context are applied
// only to hardware faults (a continued RaiseException returns to its caller);
// C++ exceptions reach a guarded region's filter only when they leave its body,
// never the vectored handlers (one that nothing catches reaches them and the
// top-level filter when the process ends); an unhandled exception ends the process with the
// low byte of its code as exit status (255 when that byte is 0).
#pragma once

#include "platform/base/win_types.h"

// Exception codes.
constexpr DWORD EXCEPTION_GUARD_PAGE = 0x80000001;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_INVALID_HANDLE = 0xC0000008;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
// How the runtime reports an abort to the top-level filter.
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015;
constexpr DWORD STATUS_STACK_BUFFER_OVERRUN = 0xC0000409;
constexpr DWORD STATUS_THREADPOOL_HANDLE_EXCEPTION = 0xC000070A;
constexpr DWORD STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING = 0xC0000710;
// The code under which a thrown C++ exception appears to a guarded region's filter.
constexpr DWORD EXCEPTION_CPP_THROW = 0xE06D7363;
// The legacy thread-naming notification for debuggers.
constexpr DWORD EXCEPTION_SET_THREAD_NAME = 0x406D1388;

// Exception record flags.
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
constexpr DWORD EXCEPTION_UNWINDING = 0x2;
constexpr DWORD EXCEPTION_NESTED_CALL = 0x10;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Access violation kinds in ExceptionInformation[0].
constexpr ULONG_PTR EXCEPTION_READ_FAULT = 0;
constexpr ULONG_PTR EXCEPTION_WRITE_FAULT = 1;
constexpr ULONG_PTR EXCEPTION_EXECUTE_FAULT = 8;

// Answers of filters and handlers.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

// ContextFlags.
constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
constexpr DWORD CONTEXT_DEBUG_REGISTERS = CONTEXT_AMD64 | 0x10;
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
constexpr DWORD CONTEXT_ALL = CONTEXT_FULL | CONTEXT_SEGMENTS | CONTEXT_DEBUG_REGISTERS;

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};
static_assert(sizeof(M128A) == 16);

// The FXSAVE image of the x87/SSE state.
struct alignas(16) XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512);

// The x64 CPU context record.
struct alignas(16) CONTEXT {
  DWORD64 P1Home;
  DWORD64 P2Home;
  DWORD64 P3Home;
  DWORD64 P4Home;
  DWORD64 P5Home;
  DWORD64 P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs;
  WORD SegDs;
  WORD SegEs;
  WORD SegFs;
  WORD SegGs;
  WORD SegSs;
  DWORD EFlags;
  DWORD64 Dr0;
  DWORD64 Dr1;
  DWORD64 Dr2;
  DWORD64 Dr3;
  DWORD64 Dr6;
  DWORD64 Dr7;
  DWORD64 Rax;
  DWORD64 Rcx;
  DWORD64 Rdx;
  DWORD64 Rbx;
  DWORD64 Rsp;
  DWORD64 Rbp;
  DWORD64 Rsi;
  DWORD64 Rdi;
  DWORD64 R8;
  DWORD64 R9;
  DWORD64 R10;
  DWORD64 R11;
  DWORD64 R12;
  DWORD64 R13;
  DWORD64 R14;
  DWORD64 R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232);
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30);
static_assert(offsetof(CONTEXT, EFlags) == 0x44);
static_assert(offsetof(CONTEXT, Rax) == 0x78);
static_assert(offsetof(CONTEXT, Rsp) == 0x98);
static_assert(offsetof(CONTEXT, Rip) == 0xF8);
static_assert(offsetof(CONTEXT, FltSave) == 0x100);
using PCONTEXT = CONTEXT*;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using PVECTORED_EXCEPTION_HANDLER = LONG (*)(EXCEPTION_POINTERS* pointers);
using PTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);
using LPTOP_LEVEL_EXCEPTION_FILTER = PTOP_LEVEL_EXCEPTION_FILTER;

// Error modes.
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// Raises an exception on the calling thread: vectored handlers, then the filters
// of the enclosing guarded regions, then the top-level filter. Returns when a
// handler continues a continuable exception; continuing a non-continuable one
// raises EXCEPTION_NONCONTINUABLE_EXCEPTION. A guarded region that takes the
// exception is reached by unwinding (a C++ exception of a private type, so
// callers between must let unknown exceptions pass). At most 15 arguments are kept.
void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments);

// Registers a handler called before any guarded region; `first` != 0 puts it
// before the others. Returns the registration, or null (no memory).
PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
// Removes a registration: 0 when it is unknown.
ULONG RemoveVectoredExceptionHandler(PVOID registration);
// Handlers called whenever execution is about to continue after an exception.
PVOID AddVectoredContinueHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
ULONG RemoveVectoredContinueHandler(PVOID registration);

// Sets the filter consulted for exceptions that no guarded region takes; returns the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// Runs the top-level filter: EXCEPTION_CONTINUE_EXECUTION when it continues,
// otherwise EXCEPTION_EXECUTE_HANDLER (the process is to end; no debugger takes it).
LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);

// Fills the context of the caller, as it will be when this call returns.
extern "C" void RtlCaptureContext(PCONTEXT context);

// The process's error mode; only stored (there are no error boxes here).
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

namespace kvn::platform {

// Makes a C++ exception that nothing catches reach the vectored handlers and the
// top-level filter as EXCEPTION_CPP_THROW (parameters: magic, object, no throw
// information, no image base) before the process ends; done at start-up.
void install_terminate_dispatch();

// The exit status of a process ended by the unhandled exception `code`.
int exit_status_for_exception(DWORD code);

// Ends the process at once with the exit status of `code` (no core dump, no
// exit handlers), as an unhandled exception does. Async-signal-safe.
[[noreturn]] void terminate_for_exception(DWORD code);

}  // namespace kvn::platform
