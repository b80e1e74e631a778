// Hardware faults as structured exceptions: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGTRAP become exception records with their Windows codes and the faulting
// CPU context, dispatched like RaiseException on the faulting thread, on an
// alternate signal stack (so a stack overflow can be handled too). SIGABRT (an
// abort) is shown to the top-level filter alone as STATUS_FATAL_APP_EXIT, as the
// Windows runtime reports an abort, before the process ends by the signal.
// Differences from Windows: the handlers, region filters and top-level filter of
// a fault run inside the signal handler, so they should not take locks that the
// faulting code may hold; every thread gets its alternate stack when it starts,
// whoever starts it (the layer's pthread_create wrapper gives it to threads of the
// C++ library and of other libraries too); a thread started without
// pthread_create (a raw clone) has none, handles faults on its own stack, and its
// stack overflow ends the process.
#pragma once

namespace kvn::platform {

// Installs the fault signal handlers (once per process; done at start-up).
void install_fault_handlers();

// Gives the calling thread its alternate signal stack (once; freed at thread
// exit) and records its stack bounds. Cheap when already done.
void prepare_thread_for_faults();

}  // namespace kvn::platform
