// The layer's process start-up, run before the program's own static objects: the
// dump helper (this program run again), fault
// handlers and the main thread's alternate signal stack, the shared user-data page,
// the process's normal scheduling (what it started with), the key that ends every
// thread's objects, and the exit hook behind RtlDllShutdownInProgress.
#include <cstdlib>

#include "platform/base/detail/per_thread.h"
#include "platform/dbghelp/detail/dump_helper.h"
#include "platform/exceptions/exception.h"
#include "platform/loader/ntdll.h"
#include "platform/processes/detail/sharing_child.h"
#include "platform/exceptions/signals.h"
#include "platform/system/user_shared_data.h"
#include "platform/threads/scheduling.h"

extern "C" {
// Referenced by every program that links the layer (see platform/CMakeLists.txt),
// so that this start-up is always linked in.
void kvn_platform_process_start() {}
}

namespace {

void on_exit_begun() { kvn::platform::mark_process_exit_begun(); }

// The C library passes the program's arguments to its constructors.
__attribute__((constructor(101))) void start_process(int argc, char** argv, char**) {
  // A dump helper started by this program does only its dump: it never returns.
  kvn::platform::detail::run_dump_helper_if_asked(argc, argv);
  kvn::platform::detail::note_own_image_runs_helpers();
  kvn::platform::install_fault_handlers();
  kvn::platform::install_terminate_dispatch();
  kvn::platform::map_user_shared_data();
  // Read on the main thread before any other thread exists: every thread and child
  // at normal priority starts at it.
  kvn::platform::detail::process_normal_scheduling();
  // The key behind every thread's end, made before any of the program's keys.
  kvn::platform::detail::thread_end::make_key();
  // Registered before any static object of the program exists, so it runs after
  // their destructors and the program's exit handlers, and before shared objects
  // are unloaded.
  std::atexit(on_exit_begun);
}

}  // namespace
