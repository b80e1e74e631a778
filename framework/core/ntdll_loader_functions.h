// The loader functions of ntdll that the crash guard and the lock guards call,
// resolved once at start-up (framework/core/static_init.cpp) from the loaded
// "ntdll.dll" and kept in process-wide pointers.
#pragma once

#include "platform/loader/ntdll.h"
#include "platform/base/win_types.h"

namespace kvn::systools {

struct ntdll_loader_functions {
  using ldr_lock_loader_lock_fn = NTSTATUS (*)(ULONG, ULONG*, ULONG_PTR*);
  using ldr_unlock_loader_lock_fn = NTSTATUS (*)(ULONG, ULONG_PTR);
  using rtl_is_critical_section_locked_by_thread_fn = ULONG (*)(RTL_CRITICAL_SECTION*);
  using rtl_get_current_peb_fn = PPEB (*)();
  using rtl_dll_shutdown_in_progress_fn = BOOLEAN (*)();

  static ldr_lock_loader_lock_fn ldr_lock_loader_lock;
  static ldr_unlock_loader_lock_fn ldr_unlock_loader_lock;
  static rtl_is_critical_section_locked_by_thread_fn rtl_is_critical_section_locked_by_thread;
  static rtl_get_current_peb_fn rtl_get_current_peb;
  static rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress;

  // Resolves the five functions in order; true when all were found and
  // RtlGetCurrentPeb is non-null. The first that can't be resolved throws
  // kvn::exceptions::error (the last error) "GetProcAddress (<name>)"; those
  // resolved before it stay set.
  static bool init();
};

}  // namespace kvn::systools
