// The running processes with their owners, the parent of a process and whether
// the own process is a protected process light.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/loader/ntdll.h"
#include "platform/processes/process_queries.h"

namespace kvn::systools {

struct process_entry {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::wstring exe_name;
  std::wstring image_path;  // the device form, such as \Device\HarddiskVolume3\...
  std::uint32_t thread_count = 0;
  std::int32_t base_priority = 0;
  std::uint32_t priority_class = 0;
  std::wstring account;  // "\\<domain>\<user>", empty when unknown
  FILETIME creation_time{};
  FILETIME kernel_time{};
  FILETIME user_time{};
  PROCESS_MEMORY_COUNTERS memory_counters{};
};

using nt_query_information_process_fn = NTSTATUS (*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// NtQueryInformationProcess of "ntdll", looked up once; throws
// kvn::exceptions::error "GetModuleHandleW (ntdll)" or
// "GetProcAddress (NtQueryInformationProcess)" with the system code.
nt_query_information_process_fn get_nt_query_information_process();

// The id of the process that created `process`; throws kvn::exceptions::error
// with the NTSTATUS and "Unable to retrieve basic process information!".
std::uint32_t get_parent_process_id(HANDLE process);

// Every running process, or those whose exe name equals `exe_name_filter`
// without regard to case (empty: all). Fields a process doesn't let us read stay
// empty or zero. Throws kvn::exceptions::error with the system code and "Unable
// to take a snapshot of the running processes!".
std::vector<process_entry> enumerate_processes(const std::wstring& exe_name_filter = {});

// `processes` as a package tells them about the host: for a root process on another
// account's machine, a process whose image the machine folder's owner may not read
// (another account's, root's) carries the name the owner sees (its command name) as its
// exe name and in its image path's place; unchanged otherwise (a process whose image
// root could not read either keeps its empty image path).
std::vector<process_entry> as_machine_owner_sees(std::vector<process_entry> processes);

// Whether the own process runs as a protected process light (never before
// Windows 10). Never throws.
bool is_protected_process_light();

}  // namespace kvn::systools
