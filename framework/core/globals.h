// The framework's process-wide globals that its static initialization creates
// before the main function runs (framework/core/static_init.cpp, which defines
// them in their fixed order). Readers load them without locking: every
// initializer has finished before any thread of the program starts. A lookup
// that failed left null, and every reader falls back.
#pragma once

#include <cstdint>

#include "platform/sync/sync_critical_section.h"
#include "platform/base/win_types.h"

namespace kvn::globals {

// The exported connectors of the main program (null when it has none).
using allocate_connector_fn = void* (*)(HANDLE heap, DWORD flags, SIZE_T bytes);
using deallocate_connector_fn = BOOL (*)(HANDLE heap, DWORD flags, void* block);

// Used by the process-local storage.
extern allocate_connector_fn storage_allocate_connector;
extern deallocate_connector_fn storage_deallocate_connector;
// Used by the wide-string copies kept in the storage (settings store paths).
extern allocate_connector_fn settings_allocate_connector;
extern deallocate_connector_fn settings_deallocate_connector;
// The heap those copies are allocated on.
extern HANDLE settings_heap;

// ntdll's RtlDllShutdownInProgress (null when absent).
using rtl_dll_shutdown_in_progress_fn = BOOLEAN (*)();
extern rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress;

// True when every ntdll loader function was found at start-up.
extern bool ntdll_loader_functions_available;

// Serialises the first lookup or allocation of this image's log context slot
// index (framework/core/log_context.cpp).
extern CRITICAL_SECTION log_context_lock;

// GetTickCount64 at start-up; the on-exit callback store exists only once it is non-zero.
extern std::uint64_t start_tick;

}  // namespace kvn::globals
