/*
 * Looks up native functions by name and keeps them, with the device handle and the view
 * registries' lock, in function-local statics shared by the whole process. Starts and stops are
 * counted under one mutex: the first start builds everything and the last stop releases it, though
 * the looked-up entries stay in the table. Starting also refines the shared system record and
 * tests its generation number, so read_system_info has to run earlier for the shared-page path to
 * be taken.
 */
#include "framework/root/nt_table.h"

#include <mutex>

#include "framework/root/brand.h"
#include "framework/root/mapped_views.h"
#include "framework/root/os_info.h"
#include "framework/root/root_device.h"
#include "framework/root/root_paths.h"
#include "platform/exceptions/guarded.h"
#include "platform/base/handle_table.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"
#include "platform/system/user_shared_data.h"
#include "platform/sync/sync_critical_section.h"

namespace kvn::root {
namespace {

std::mutex& base_lock() {
  static std::mutex lock;
  return lock;
}

struct table_state {
  std::int32_t starts = 0;
  HANDLE device = nullptr;
  CRITICAL_SECTION* views_lock = nullptr;
  std::uint32_t flags = 0;  // bit 2: started
};

table_state& state() {
  static table_state s;
  return s;
}

// A missing module or name yields a null entry, not an error, so callers must test an entry before
// they use it.
template <typename F>
void resolve(HMODULE module, const char* name, F& entry) {
  entry = module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

void fill_table() {
  auto& t = nt();
  HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
  HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
  resolve(kernel32, "GetLogicalProcessorInformationEx", t.GetLogicalProcessorInformationEx);
  resolve(ntdll, "RtlNtStatusToDosError", t.RtlNtStatusToDosError);
  resolve(ntdll, "RtlInitUnicodeString", t.RtlInitUnicodeString);
  resolve(ntdll, "NtCreateFile", t.NtCreateFile);
  resolve(ntdll, "NtReadFile", t.NtReadFile);
  resolve(ntdll, "NtWriteFile", t.NtWriteFile);
  resolve(ntdll, "NtQueryInformationFile", t.NtQueryInformationFile);
  resolve(ntdll, "NtSetInformationFile", t.NtSetInformationFile);
  resolve(ntdll, "NtQuerySystemInformation", t.NtQuerySystemInformation);
  resolve(ntdll, "NtClose", t.NtClose);
  resolve(ntdll, "NtFsControlFile", t.NtFsControlFile);
  resolve(ntdll, "NtDeviceIoControlFile", t.NtDeviceIoControlFile);
  resolve(ntdll, "NtWaitForSingleObject", t.NtWaitForSingleObject);
  resolve(ntdll, "RtlGetVersion", t.RtlGetVersion);
  resolve(ntdll, "RtlPcToFileHeader", t.RtlPcToFileHeader);
}

// Expects base_lock to be held. Each resource is tested and its pointer cleared, so this also
// serves a start that failed halfway, and a later start finds a clean state.
void release_locked() {
  auto& s = state();
  if (s.views_lock) {
    DeleteCriticalSection(s.views_lock);
    delete s.views_lock;
    s.views_lock = nullptr;
  }
  s.flags &= ~2u;
  if (s.device) {
    CloseHandle(s.device);
    s.device = nullptr;
  }
  view_registries_free();
}

}  // namespace

nt_function_table& nt() {
  static nt_function_table table{};
  return table;
}

std::int32_t nt_table_start_count() { return state().starts; }

DWORD nt_table_start() {
  std::lock_guard<std::mutex> lock(base_lock());
  auto& s = state();
  // Only the step from 0 to 1 goes on; later starts just raise the count.
  if (s.starts++ > 0) return 0;
  fill_table();
  if (!view_registries_create()) {
    // The count goes back to 0 so that the next start tries the whole setup again.
    s.starts = 0;
    release_locked();
    return 8;
  }
  auto& info = system_info();
  // The native architecture: the shared user-data page from generation 15 on, else
  // the processor information class.
  if (info.os_generation >= 15) {
    info.native_architecture = *reinterpret_cast<const std::uint16_t*>(
        platform::user_shared_data() + platform::user_shared_data_offset::native_processor_architecture);
  }
  if (nt().NtQuerySystemInformation) {
    // 0 means not yet known but is also the code for x86, so an x86 system simply asks again here.
    if (info.native_architecture == 0) {
      std::uint8_t processor[12] = {};
      if (nt().NtQuerySystemInformation(1, processor, sizeof processor, nullptr) >= 0) {
        info.native_architecture = static_cast<std::uint16_t>(processor[0] | (processor[1] << 8));
      }
    }
    SYSTEM_BASIC_INFORMATION basic{};
    if (nt().NtQuerySystemInformation(0, &basic, sizeof basic, nullptr) >= 0) {
      info.highest_user_address = basic.MaximumUserModeAddress;
      info.number_of_processors = static_cast<std::uint8_t>(basic.NumberOfProcessors);
      if (info.number_of_processors == 0) info.number_of_processors = 1;
    }
  }
  wchar_t device_name[64];
  compose_prefixed_name(brand_prefix().c_str(), device_name, 64, L"kvnSP");
  open_device(&s.device, device_name);
  // Needs the table filled and the processor number set above. Its result is not checked: on
  // failure it leaves the record untouched and the number from the basic information stands.
  count_processors();
  s.flags |= 2u;
  // Until this exists, lock_view_registries and unlock_view_registries do nothing.
  s.views_lock = new (std::nothrow) CRITICAL_SECTION;
  if (!s.views_lock) {
    s.starts = 0;
    release_locked();
    return 8;
  }
  InitializeCriticalSectionEx(s.views_lock, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
  // The process's locale stays as it is: the library never changes number formatting.
  return 0;
}

DWORD nt_table_stop() {
  std::lock_guard<std::mutex> lock(base_lock());
  auto& s = state();
  // A stop without a matching start must not push the count below 0, or the next start would skip
  // the setup.
  if (s.starts <= 0) {
    s.starts = 0;
    return 0;
  }
  if (--s.starts == 0) release_locked();
  return 0;
}

DWORD nt_status_to_win32(NTSTATUS status) {
  if (nt().RtlNtStatusToDosError) return nt().RtlNtStatusToDosError(status);
  return static_cast<DWORD>(status);
}

HANDLE self_protection_device() { return state().device; }

void lock_view_registries() {
  if (state().views_lock) EnterCriticalSection(state().views_lock);
}

void unlock_view_registries() {
  if (state().views_lock) LeaveCriticalSection(state().views_lock);
}

DWORD call_slot(const call_slot_entry* slot, void* a, void* b, void* c) {
  if (!slot || !slot->function) return 160;
  DWORD result = 0;
  // The guard only tells whether the call completed, so the function's own result comes out
  // through the captured variable and counts only in that case.
  bool completed = platform::guarded([&] { result = slot->function(a, b, c); }, platform::execute_handler_filter);
  return completed ? result : 42003;
}

}  // namespace kvn::root
