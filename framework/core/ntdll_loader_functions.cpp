/*
 * Looks up loader exports of ntdll by name and stores each address in a static function pointer of
 * the matching type. The pointers start null, and init() fills them in order through one template
 * helper that throws on the first missing export. A pointer may be called only after its own
 * lookup has succeeded.
 */
#include "framework/core/ntdll_loader_functions.h"

#include <string>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"

namespace kvn::systools {

ntdll_loader_functions::ldr_lock_loader_lock_fn ntdll_loader_functions::ldr_lock_loader_lock = nullptr;
ntdll_loader_functions::ldr_unlock_loader_lock_fn ntdll_loader_functions::ldr_unlock_loader_lock = nullptr;
ntdll_loader_functions::rtl_is_critical_section_locked_by_thread_fn
    ntdll_loader_functions::rtl_is_critical_section_locked_by_thread = nullptr;
ntdll_loader_functions::rtl_get_current_peb_fn ntdll_loader_functions::rtl_get_current_peb = nullptr;
ntdll_loader_functions::rtl_dll_shutdown_in_progress_fn ntdll_loader_functions::rtl_dll_shutdown_in_progress = nullptr;

namespace {

template <typename Fn>
void resolve(HMODULE ntdll, const char* name, Fn& target) {
  FARPROC address = GetProcAddress(ntdll, name);
  if (address == nullptr)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "GetProcAddress ({})", std::string(name));
  // The cast is unchecked: Fn, deduced from the target pointer, must match the export's signature
  // and calling convention. A failed lookup throws above, so the target keeps its former value.
  target = reinterpret_cast<Fn>(address);
}

}  // namespace

bool ntdll_loader_functions::init() {
  // ntdll is always loaded; GetProcAddress reports a missing module itself.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  resolve(ntdll, "LdrLockLoaderLock", ldr_lock_loader_lock);
  resolve(ntdll, "LdrUnlockLoaderLock", ldr_unlock_loader_lock);
  resolve(ntdll, "RtlIsCriticalSectionLockedByThread", rtl_is_critical_section_locked_by_thread);
  resolve(ntdll, "RtlGetCurrentPeb", rtl_get_current_peb);
  resolve(ntdll, "RtlDllShutdownInProgress", rtl_dll_shutdown_in_progress);
  return rtl_get_current_peb != nullptr;
}

}  // namespace kvn::systools
