// The exception dispatcher shared by RaiseException, the fault signal handlers and
// the guarded regions. Everything reachable from a signal handler here uses only
// plain thread-local words and atomics (no locks, no allocation).
#pragma once

#include <csetjmp>

#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/security/thread_file_identity.h"

namespace kvn::platform::detail {

// One active guarded region, on the stack of run_guarded; the thread's regions form a list.
struct guarded_frame {
  guarded_frame* outer = nullptr;
  guarded_filter_fn filter = nullptr;
  void* filter_context = nullptr;
  sigjmp_buf jump;
  // Thread state to restore when a fault lands here with siglongjmp.
  int signal_depth = 0;
  int dispatch_depth = 0;
  // The thread's identity when the region was entered (thread_file_identity.h): a fault
  // leaves the scopes inside with siglongjmp, without their ends.
  identity_frame* identity = nullptr;
  // The code of the exception taken, written before the jump.
  volatile DWORD code = 0;
};

// The private exception that carries a RaiseException to the region that takes it.
struct guarded_unwind {
  guarded_frame* target;
  DWORD code;
};

// Per-thread dispatcher state.
struct thread_dispatch_state {
  guarded_frame* top;   // innermost active region
  int signal_depth;     // fault handlers active on this thread
  int dispatch_depth;   // dispatches active on this thread (nested exceptions)
};
thread_dispatch_state& dispatch_state();

// Creates the handler lists, so that a first fault never has to.
void initialize_dispatcher();

// Outcome of a dispatch.
struct dispatch_outcome {
  bool unwind;              // a region takes it: leave to `target`
  guarded_frame* target;
};

// Runs vectored handlers, region filters and the top-level filter for the record;
// ends the process when nobody takes it. Returns when execution is to continue
// (the context may have been changed) or when a region takes it.
dispatch_outcome dispatch_exception(EXCEPTION_RECORD& record, CONTEXT& context);

// Leaves to the region: a C++ throw when no fault handler lies between, else siglongjmp.
[[noreturn]] void unwind_to(guarded_frame* target, DWORD code);

// Reports the exception to a debugger of the process, if there is one (first or
// second chance): the debugger's answer, DBG_EXCEPTION_NOT_HANDLED without one.
DWORD report_to_debugger(EXCEPTION_RECORD& record, CONTEXT& context, bool first_chance);

// Runs a software-raised record through the dispatcher (RaiseException's core).
void raise_record(EXCEPTION_RECORD& record, CONTEXT& context);

}  // namespace kvn::platform::detail
