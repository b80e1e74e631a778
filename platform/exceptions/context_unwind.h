// Function entries and virtual unwinding of x64 frames (RtlLookupFunctionEntry,
// RtlVirtualUnwind), over the DWARF call-frame information the compiler emits.
// Differences from Windows: a RUNTIME_FUNCTION's UnwindData is the image-relative
// offset of the function's DWARF frame description, not an UNWIND_INFO; a frame's
// language-specific handler is its personality routine, reported when the frame
// has a language-specific data area (C++ frames with cleanups or catch clauses),
// which becomes HandlerData; ContextPointers is not filled; a frame whose rules
// need DWARF expressions (signal trampolines) unwinds to Rip 0, which ends a walk.
#pragma once

#include "platform/exceptions/exception.h"

struct RUNTIME_FUNCTION {
  DWORD BeginAddress;
  DWORD EndAddress;
  DWORD UnwindData;
};
using PRUNTIME_FUNCTION = RUNTIME_FUNCTION*;

struct UNWIND_HISTORY_TABLE;
using PUNWIND_HISTORY_TABLE = UNWIND_HISTORY_TABLE*;
struct KNONVOLATILE_CONTEXT_POINTERS;
using PKNONVOLATILE_CONTEXT_POINTERS = KNONVOLATILE_CONTEXT_POINTERS*;
using PDWORD64 = DWORD64*;

enum EXCEPTION_DISPOSITION : int {
  ExceptionContinueExecution = 0,
  ExceptionContinueSearch = 1,
  ExceptionNestedException = 2,
  ExceptionCollidedUnwind = 3,
};
using PEXCEPTION_ROUTINE = EXCEPTION_DISPOSITION (*)(EXCEPTION_RECORD* record, PVOID establisher_frame,
                                                     CONTEXT* context, PVOID dispatcher_context);

constexpr DWORD UNW_FLAG_NHANDLER = 0x0;
constexpr DWORD UNW_FLAG_EHANDLER = 0x1;
constexpr DWORD UNW_FLAG_UHANDLER = 0x2;

// The entry of the function containing `control_pc` (its module's base in
// *image_base), or null for code without unwind information (a leaf, or no code).
// The same function always gives the same entry.
PRUNTIME_FUNCTION RtlLookupFunctionEntry(DWORD64 control_pc, PDWORD64 image_base, PUNWIND_HISTORY_TABLE history);

// Unwinds `context` by one frame of the function `function_entry` (as if it
// returned to its caller): Rip, Rsp and the callee-saved registers. Returns the
// frame's language-specific handler when `handler_type` asks for one and it has
// one (null otherwise), with its data in *handler_data; *establisher_frame gets the
// frame's stack pointer before unwinding.
PEXCEPTION_ROUTINE RtlVirtualUnwind(DWORD handler_type, DWORD64 image_base, DWORD64 control_pc,
                                    PRUNTIME_FUNCTION function_entry, PCONTEXT context, PVOID* handler_data,
                                    PDWORD64 establisher_frame, PKNONVOLATILE_CONTEXT_POINTERS context_pointers);
