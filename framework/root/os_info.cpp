/*
 * Fills the shared system record in two passes. read_system_info takes the basic figures and
 * derives the generation number; it can run before the native table is filled. count_processors
 * needs the table and replaces the plain processor number with the core count, so running
 * read_system_info again afterwards would undo that.
 */
#include "framework/root/os_info.h"

#include <bit>
#include <new>
#include <vector>

#include "framework/root/nt_table.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/processes/process_affinity.h"
#include "platform/system/system_info.h"
#include "platform/processes/waitable_process.h"

namespace kvn::root {

void read_system_info() {
  auto& info = system_info();
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  info.page_size = si.dwPageSize;
  info.allocation_granularity = si.dwAllocationGranularity;
  info.highest_user_address = reinterpret_cast<std::uintptr_t>(si.lpMaximumApplicationAddress);
  info.number_of_processors = si.dwNumberOfProcessors;

  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  // If the extended structure is refused, the call is repeated with the size of the shorter one;
  // the fields used below exist in both.
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
    version = OSVERSIONINFOEXW{};
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version));
  }
  // The table entry is null before the first nt_table_start, so the function is then looked up
  // directly.
  auto get_version = nt().RtlGetVersion;
  if (!get_version) {
    if (HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL")) {
      get_version = reinterpret_cast<decltype(get_version)>(GetProcAddress(ntdll, "RtlGetVersion"));
    }
  }
  if (get_version) {
    OSVERSIONINFOEXW native{};
    native.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    // Preferred because GetVersionExW may report an older version to a program whose manifest does
    // not name the running one.
    if (get_version(reinterpret_cast<OSVERSIONINFOW*>(&native)) >= 0) version = native;
  }
  info.os_generation = classify_os_generation(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion,
                                              version.dwBuildNumber);
}

DWORD count_processors() {
  auto query = nt().GetLogicalProcessorInformationEx;
  if (!query) return 120;
  auto& info = system_info();
  DWORD length = 640;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(length);
    if (!query(RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()),
               &length)) {
      DWORD error = GetLastError();
      // 122 means the buffer is too small; the query has then stored the needed size in length,
      // and one retry follows with that size.
      if (error != 122) return error;
      buffer.resize(length);
      if (!query(RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()),
                 &length)) {
        return GetLastError();
      }
    }
  } catch (const std::bad_alloc&) {
    return 8;
  }
  std::uint32_t logical = 0;
  std::uint32_t cores = 0;
  std::size_t at = 0;
  // Records vary in size, and 8 bytes cover the relationship and size fields read first.
  while (length - at >= 8) {
    auto* record = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
    // A zero size would loop forever, and one beyond the remaining bytes would read past the
    // buffer.
    if (record->Size == 0 || record->Size > length - at) break;
    if (record->Relationship == RelationProcessorCore) {
      const PROCESSOR_RELATIONSHIP& p = record->u.Processor;
      // Each set bit is one logical processor, so a core with two hardware threads adds 2 here and
      // 1 to cores.
      for (WORD g = 0; g < p.GroupCount; ++g) logical += static_cast<std::uint32_t>(std::popcount(p.GroupMask[g].Mask));
      ++cores;
    }
    at += record->Size;
  }
  // Must come before number_of_processors is overwritten with the core count, as it uses the
  // earlier number as a lower bound.
  info.logical_processors = std::max(logical, info.number_of_processors);
  info.cores = cores;
  if (cores > 0) info.number_of_processors = cores;
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) process_mask = 0;
  std::uint32_t available = static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  // The mask is 0 when the query fails or the process has threads in several processor groups; all
  // logical processors then count as available.
  info.available_processors = available ? available : info.logical_processors;
  return 0;
}

}  // namespace kvn::root
