#include "framework/crashguard/detail/platform_calls.h"

#include <cstdlib>
#include <new>

#include "platform/loader/ntdll_object.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/process_exit.h"
#include "platform/system/debug_control.h"
#include "platform/system/shell_directory.h"
#include "platform/system/system_metrics.h"
#include "platform/system/uuid.h"

namespace kvn::crashguard::detail {

std::int32_t uuid_data1() {
  UUID uuid{};
  UuidCreate(&uuid);
  return static_cast<std::int32_t>(uuid.Data1);
}

void* make_protection_attribute_list() {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return nullptr;
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size, std::nothrow));
  if (list == nullptr) return nullptr;
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    ::operator delete(list);
    return nullptr;
  }
  static DWORD protection_level = 0xFFFFFFFF;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &protection_level,
                                 sizeof protection_level, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    ::operator delete(list);
    return nullptr;
  }
  return list;
}

void free_protection_attribute_list(void* list) {
  if (list == nullptr) return;
  DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list));
  ::operator delete(list);
}

void register_exit_handler(int (*handler)()) { _onexit(handler); }

void create_directories(const wchar_t* path) { SHCreateDirectoryExW(nullptr, path, nullptr); }

bool system_shutting_down() { return GetSystemMetrics(SM_SHUTTINGDOWN) != 0; }

bool is_event_handle(HANDLE handle) {
  alignas(8) unsigned char buffer[512];
  ULONG length = 0;
  if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) != STATUS_SUCCESS) return false;
  const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  const std::wstring_view name(info->TypeName.Buffer, info->TypeName.Length / sizeof(WCHAR));
  return name == L"Event";
}

}  // namespace kvn::crashguard::detail

#include "framework/crashguard/detail/dbghelp_calls.h"

namespace kvn::crashguard::detail {

NTSTATUS live_kernel_dump(live_dump_control& control) {
  return NtSystemDebugControl(SysDbgGetLiveKernelDump, &control, sizeof control, nullptr, 0, nullptr);
}

}  // namespace kvn::crashguard::detail
