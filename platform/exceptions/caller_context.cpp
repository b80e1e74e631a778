/*
 * Captures the current registers, then climbs the stack with the system unwinder, overwriting the
 * instruction pointer, stack pointer and callee-saved registers at each caller. The capture has to
 * come first: the walk replaces only those fields, and the others keep what it stored. One state
 * object, passed to the callback as a void pointer, carries the stop index and the progress
 * between visits.
 */
#include "platform/exceptions/caller_context.h"

#include <unwind.h>

#include <cstdint>

namespace kvn::platform {

namespace {

// DWARF register numbers of x86-64.
constexpr int kRbx = 3;
constexpr int kRbp = 6;
constexpr int kR12 = 12;

struct walk_state {
  CONTEXT* context;
  int target;         // frame index to stop at (0 is capture_caller_context itself)
  int index = 0;
  std::uintptr_t callee_cfa = 0;
  int reached = 0;
};

_Unwind_Reason_Code visit_frame(struct _Unwind_Context* frame, void* argument) {
  auto& state = *static_cast<walk_state*>(argument);
  const int index = state.index++;
  if (index > 0) {
    CONTEXT& c = *state.context;
    c.Rip = static_cast<DWORD64>(_Unwind_GetIP(frame));
    c.Rsp = static_cast<DWORD64>(state.callee_cfa);
    c.Rbx = static_cast<DWORD64>(_Unwind_GetGR(frame, kRbx));
    c.Rbp = static_cast<DWORD64>(_Unwind_GetGR(frame, kRbp));
    c.R12 = static_cast<DWORD64>(_Unwind_GetGR(frame, kR12));
    // R12 to R15 have consecutive DWARF numbers, 12 to 15, so offsets from kR12 reach them.
    c.R13 = static_cast<DWORD64>(_Unwind_GetGR(frame, kR12 + 1));
    c.R14 = static_cast<DWORD64>(_Unwind_GetGR(frame, kR12 + 2));
    c.R15 = static_cast<DWORD64>(_Unwind_GetGR(frame, kR12 + 3));
    // Updated on each visit, so a walk that ends early still reports the last frame written: for
    // frames = 2 the visits at index 1, 2 and 3 store 0, 1 and 2.
    state.reached = index - 1;
  }
  state.callee_cfa = static_cast<std::uintptr_t>(_Unwind_GetCFA(frame));
  // Any result other than _URC_NO_REASON makes _Unwind_Backtrace stop calling back.
  return index >= state.target ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] int capture_caller_context(CONTEXT& context, int frames) {
  RtlCaptureContext(&context);
  // A negative count is treated like 0 and selects the direct caller, index 1.
  walk_state state{&context, frames < 0 ? 1 : frames + 1};
  _Unwind_Backtrace(&visit_frame, &state);
  // Keeps this frame a real call frame (no tail call into the walk).
  asm volatile("" ::: "memory");
  return state.reached;
}

}  // namespace kvn::platform
