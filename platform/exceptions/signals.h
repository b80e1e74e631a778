// Hardware faults as structured exceptions: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGTRAP become exception records with their Windows codes and the faulting
// CPU context, dispatched like RaiseException on the faulting thread, on an
// alternate signal stack (so a stack overflow can be handled too). SIGABRT (an
// abort) is shown to the top-level filter alone as STATUS_FATAL_APP_EXIT, as the
// Windows runtime reports an abort, before the process ends by the signal.
// Differences from Windows: the handlers, region filters and top-level filter of
// a fault run inside the signal handler, so they should not take locks that the
// faulting code may hold; a thread gets its alternate stack when the layer starts
// it (prepare_thread_for_faults) or when it first uses guarded regions or
// registers handlers; a thread that has none handles faults on its own stack, so
// its stack overflow ends the process.
#pragma once

namespace kvn::platform {

// Installs the fault signal handlers (once per process; done at start-up).
void install_fault_handlers();

// Gives the calling thread its alternate signal stack (once; freed at thread
// exit) and records its stack bounds. Cheap when already done.
void prepare_thread_for_faults();

}  // namespace kvn::platform
