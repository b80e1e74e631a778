#include "framework/core/srw_guards.h"

#include "platform/loader/module.h"

namespace kvn::threading {

namespace {

rtl_dll_shutdown_in_progress_fn find_rtl_dll_shutdown_in_progress() noexcept {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<rtl_dll_shutdown_in_progress_fn>(GetProcAddress(ntdll, "RtlDllShutdownInProgress"));
}

}  // namespace

rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress = find_rtl_dll_shutdown_in_progress();

bool dll_shutdown_in_progress() noexcept {
  rtl_dll_shutdown_in_progress_fn query = rtl_dll_shutdown_in_progress;
  return query != nullptr && query() != 0;
}

void release_srw_shared(SRWLOCK* lock, bool& owns) noexcept {
  if (owns) ReleaseSRWLockShared(lock);
  owns = false;
}

void release_srw_exclusive(SRWLOCK* lock, bool& owns) noexcept {
  if (owns) ReleaseSRWLockExclusive(lock);
  owns = false;
}

void release_srw_shared_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept {
  if (owns && !dll_shutdown_in_progress()) ReleaseSRWLockShared(lock);
  owns = false;
}

void release_srw_exclusive_unless_shutdown(SRWLOCK* lock, bool& owns) noexcept {
  if (owns && !dll_shutdown_in_progress()) ReleaseSRWLockExclusive(lock);
  owns = false;
}

}  // namespace kvn::threading
