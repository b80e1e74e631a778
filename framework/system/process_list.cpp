/*
 * Collects facts about processes from a toolhelp snapshot, from handles opened with limited query
 * rights and from NtQueryInformationProcess, which is looked up in ntdll at run time.
 * enumerate_processes builds one entry per matching snapshot row, and as_machine_owner_sees can
 * then rewrite names in such a list. The parent and protection queries work without the list; both
 * rely on the same lookup, whose exception reaches the caller of the first and becomes a plain
 * false in the second.
 */
#include "framework/system/process_list.h"

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/nocase.h"
#include "framework/system/system_version.h"
#include "framework/system/tokens.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/loader/module.h"
#include "platform/processes/process_snapshot.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/machine_owner_identity.h"

namespace kvn::systools {
namespace {

constexpr BYTE protected_light = 1;

nt_query_information_process_fn look_up_query(const wchar_t* module_name) {
  HMODULE ntdll = GetModuleHandleW(module_name);
  if (ntdll == nullptr)
    throw exceptions::error(static_cast<int>(GetLastError()), L"GetModuleHandleW ({})", std::wstring(L"ntdll"));
  auto function = reinterpret_cast<nt_query_information_process_fn>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
  if (function == nullptr)
    throw exceptions::error(static_cast<int>(GetLastError()), "GetProcAddress ({})", "NtQueryInformationProcess");
  return function;
}

}  // namespace

nt_query_information_process_fn get_nt_query_information_process() {
  // A throwing initializer leaves the static unset, so a failed lookup is tried again on the next
  // call, while a successful one is kept.
  static const nt_query_information_process_fn function = look_up_query(L"ntdll");
  return function;
}

std::uint32_t get_parent_process_id(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  const NTSTATUS status =
      get_nt_query_information_process()(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr);
  // Negative NTSTATUS values are errors. The id returned below may belong to a parent that has
  // ended, and Windows may have given it to another process since.
  if (status < 0) throw exceptions::error(static_cast<int>(status), "Unable to retrieve basic process information!");
  return static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId);
}

std::vector<process_entry> enumerate_processes(const std::wstring& exe_name_filter) {
  const wrappers::file_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid())
    throw exceptions::error(static_cast<int>(GetLastError()), "Unable to take a snapshot of the running processes!");
  std::vector<process_entry> processes;
  PROCESSENTRY32W found{};
  found.dwSize = sizeof(found);
  for (BOOL more = Process32FirstW(snapshot.get(), &found); more; more = Process32NextW(snapshot.get(), &found)) {
    // Filtering comes before the process is opened, so rows that don't match cost no handle and no
    // account lookup.
    if (!exe_name_filter.empty() && strings::icompare(found.szExeFile, exe_name_filter) != 0) continue;
    process_entry entry;
    const wrappers::win_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, found.th32ProcessID));
    // A process that can't be opened still gets an entry: ids, exe name, thread count and base
    // priority come from the snapshot, and the account has its own lookup by id.
    if (process) {
      wchar_t image[260];
      const DWORD length = K32GetProcessImageFileNameW(process.get(), image, 260);
      // The length doesn't count the terminating NUL; 0 means failure and leaves the path empty.
      if (length != 0) entry.image_path.assign(image, length);
      entry.priority_class = GetPriorityClass(process.get());
      FILETIME exit_time{};
      if (!GetProcessTimes(process.get(), &entry.creation_time, &exit_time, &entry.kernel_time, &entry.user_time)) {
        entry.creation_time = entry.kernel_time = entry.user_time = FILETIME{};
      }
      if (!K32GetProcessMemoryInfo(process.get(), &entry.memory_counters, sizeof(entry.memory_counters)))
        entry.memory_counters = PROCESS_MEMORY_COUNTERS{};
    }
    entry.account = get_process_account(found.th32ProcessID);
    entry.process_id = found.th32ProcessID;
    entry.parent_process_id = found.th32ParentProcessID;
    entry.exe_name = found.szExeFile;
    entry.thread_count = found.cntThreads;
    entry.base_priority = found.pcPriClassBase;
    processes.push_back(std::move(entry));
  }
  return processes;
}

std::vector<process_entry> as_machine_owner_sees(std::vector<process_entry> processes) {
  for (auto& entry : processes) {
    std::string seen;
    if (entry.image_path.empty() || kvn::platform::owner_may_see_image(entry.process_id, seen)) continue;
    entry.exe_name = kvn::platform::from_utf8(seen);
    entry.image_path = entry.exe_name;
  }
  return processes;
}

bool is_protected_process_light() {
  static const nt_query_information_process_fn query = [] () -> nt_query_information_process_fn {
    try {
      return look_up_query(L"ntdll.dll");
    } catch (const exceptions::error&) {
      // The null pointer is cached as well, so a failed lookup is not repeated here, unlike in
      // get_nt_query_information_process.
      return nullptr;
    }
  }();
  if (query == nullptr || !is_windows_version_or_greater(10, 0)) return false;
  BYTE protection = 0;
  if (query(GetCurrentProcess(), ProcessProtectionInformation, &protection, sizeof(protection), nullptr) != 0)
    return false;
  // The low three bits hold the protection type and the higher bits other details: 0x31 & 7 is 1
  // and matches, 0x62 & 7 is 2 and doesn't.
  return (protection & 7) == protected_light;
}

}  // namespace kvn::systools
