// System information from /proc, /sys and CPUID.
#include "platform/system/system_info.h"

#include <cpuid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {

namespace {

constexpr DWORD allocation_granularity = 65536;
constexpr std::uintptr_t lowest_user_address = 0x10000;
constexpr std::uintptr_t highest_user_address = 0x7FFFFFFEFFFF;

// A "Key: value" line of a /proc file, as a number (0 when absent).
unsigned long long proc_field(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

struct processor_signature {
  WORD level = 0;
  WORD revision = 0;
};

processor_signature read_signature() {
  processor_signature s;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return s;
  const unsigned family = (eax >> 8) & 0xF;
  const unsigned ext_family = (eax >> 20) & 0xFF;
  const unsigned model = (eax >> 4) & 0xF;
  const unsigned ext_model = (eax >> 16) & 0xF;
  const unsigned stepping = eax & 0xF;
  const unsigned display_family = family == 0xF ? family + ext_family : family;
  const unsigned display_model = (family == 0x6 || family == 0xF) ? (ext_model << 4) + model : model;
  s.level = static_cast<WORD>(display_family);
  s.revision = static_cast<WORD>((display_model << 8) | stepping);
  return s;
}

std::vector<int> online_processors() {
  std::vector<int> cpus;
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string text;
  std::getline(in, text);
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    if (range.empty()) continue;
    const auto dash = range.find('-');
    const int first = std::atoi(range.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) cpus.push_back(c);
  }
  if (cpus.empty()) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < std::max(1L, n); ++c) cpus.push_back(static_cast<int>(c));
  }
  return cpus;
}

int read_int_file(const std::string& path, int fallback) {
  std::ifstream in(path);
  int value = fallback;
  if (!(in >> value)) return fallback;
  return value;
}

void fill_system_info(SYSTEM_INFO& info) {
  std::memset(&info, 0, sizeof(info));
  static const processor_signature signature = read_signature();
  const std::vector<int> cpus = online_processors();
  info.u.s.wProcessorArchitecture = native_processor_architecture();
  info.dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  info.lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(lowest_user_address);
  info.lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(highest_user_address);
  const std::size_t in_group = std::min<std::size_t>(cpus.size(), 64);
  info.dwActiveProcessorMask = in_group == 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << in_group) - 1);
  info.dwNumberOfProcessors = static_cast<DWORD>(in_group);
  info.dwProcessorType = PROCESSOR_AMD_X8664;
  info.dwAllocationGranularity = allocation_granularity;
  info.wProcessorLevel = signature.level;
  info.wProcessorRevision = signature.revision;
}

ULONGLONG ticks_to_filetime_units(unsigned long long ticks) {
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  return static_cast<ULONGLONG>(ticks) * 10000000ULL / static_cast<ULONGLONG>(ticks_per_second > 0 ? ticks_per_second : 100);
}

void set_filetime(PFILETIME out, ULONGLONG value) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFF);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

const os_facts& machine_os_facts() {
  // Never destroyed: a dump written at exit still describes the system.
  static const os_facts& facts = *new os_facts;
  return facts;
}

WORD native_processor_architecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#else
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

}  // namespace kvn::platform

using kvn::platform::fail_with;

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info != nullptr) kvn::platform::fill_system_info(*info);
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info != nullptr) kvn::platform::fill_system_info(*info);
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (info == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW))
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  const kvn::platform::os_facts& facts = kvn::platform::machine_os_facts();
  info->dwMajorVersion = facts.major;
  info->dwMinorVersion = facts.minor;
  info->dwBuildNumber = facts.build;
  info->dwPlatformId = facts.platform_id;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  const std::size_t n = std::min<std::size_t>(facts.csd_version.size(), 127);
  std::copy_n(facts.csd_version.begin(), n, info->szCSDVersion);
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    ex->wServicePackMajor = facts.service_pack_major;
    ex->wServicePackMinor = facts.service_pack_minor;
    ex->wSuiteMask = facts.suite_mask;
    ex->wProductType = facts.product_type;
    ex->wReserved = 0;
  }
  return TRUE;
}

DWORD GetVersion() {
  const kvn::platform::os_facts& facts = kvn::platform::machine_os_facts();
  return (facts.major & 0xFF) | ((facts.minor & 0xFF) << 8) | ((facts.build & 0xFFFF) << 16);
}

BOOL GetProductInfo(DWORD os_major, DWORD, DWORD, DWORD, PDWORD product_type) {
  if (product_type == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (os_major < 6) {
    *product_type = 0;
    return FALSE;
  }
  *product_type = kvn::platform::machine_os_facts().product_info;
  return TRUE;
}

BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length) {
  using namespace kvn::platform;
  if (length == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (relationship != RelationProcessorCore) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  // Group the online processors into cores by package and core id.
  std::map<std::pair<int, int>, std::vector<int>> cores;
  for (int cpu : online_processors()) {
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const int package = read_int_file(topology + "physical_package_id", 0);
    const int core = read_int_file(topology + "core_id", cpu);
    cores[{package, core}].push_back(cpu);
  }
  const DWORD needed = static_cast<DWORD>(cores.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  auto* record = buffer;
  for (const auto& [key, cpus] : cores) {
    std::memset(record, 0, sizeof(*record));
    record->Relationship = RelationProcessorCore;
    record->Size = sizeof(*record);
    record->u.Processor.Flags = cpus.size() > 1 ? LTP_PC_SMT : 0;
    record->u.Processor.GroupCount = 1;
    record->u.Processor.GroupMask[0].Group = static_cast<WORD>(cpus.front() / 64);
    for (int cpu : cpus)
      if (cpu / 64 == cpus.front() / 64) record->u.Processor.GroupMask[0].Mask |= KAFFINITY{1} << (cpu % 64);
    ++record;
  }
  *length = needed;
  return TRUE;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  using namespace kvn::platform;
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const ULONGLONG total = proc_field("/proc/meminfo", "MemTotal") * 1024;
  const ULONGLONG available = proc_field("/proc/meminfo", "MemAvailable") * 1024;
  const ULONGLONG swap_total = proc_field("/proc/meminfo", "SwapTotal") * 1024;
  const ULONGLONG swap_free = proc_field("/proc/meminfo", "SwapFree") * 1024;
  const ULONGLONG used_virtual = proc_field("/proc/self/status", "VmSize") * 1024;
  const ULONGLONG total_virtual = highest_user_address + 1 - lowest_user_address;
  status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>((total - std::min(available, total)) * 100 / total);
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  status->ullTotalPageFile = total + swap_total;
  status->ullAvailPageFile = available + swap_free;
  status->ullTotalVirtual = total_virtual;
  status->ullAvailVirtual = total_virtual - std::min(used_virtual, total_virtual);
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL GetSystemTimes(PFILETIME idle_time, PFILETIME kernel_time, PFILETIME user_time) {
  using namespace kvn::platform;
  std::ifstream in("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu")
    return fail_with(ERROR_GEN_FAILURE, FALSE);
  const ULONGLONG idle_all = ticks_to_filetime_units(idle + iowait);
  set_filetime(idle_time, idle_all);
  set_filetime(kernel_time, ticks_to_filetime_units(system + irq + softirq) + idle_all);
  set_filetime(user_time, ticks_to_filetime_units(user + nice));
  return TRUE;
}

namespace {
std::atomic<bool> g_debugger_hidden{false};
}  // namespace

void kvn::platform::HideDebuggerFromIsDebuggerPresent() { g_debugger_hidden.store(true); }

BOOL IsDebuggerPresent() {
  if (g_debugger_hidden.load()) return FALSE;
  return kvn::platform::proc_field("/proc/self/status", "TracerPid") != 0 ? TRUE : FALSE;
}

BOOL CheckRemoteDebuggerPresent(HANDLE process, PBOOL debugger_present) {
  using namespace kvn::platform;
  if (debugger_present == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = getpid();
  if (!is_current_process_handle(process)) {
    const auto object = handle_table::instance().get_as<process_object>(process);
    if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
    pid = object->pid();
  }
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  *debugger_present = proc_field(status.c_str(), "TracerPid") != 0 ? TRUE : FALSE;
  return TRUE;
}
