#include "platform/processes/process_queries.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/files/volumes.h"
#include "platform/processes/detail/proc_reader.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {
namespace {

constexpr std::uint64_t ticks_per_second_100ns = 10'000'000;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t epoch_difference_100ns = 116444736000000000ull;

FILETIME to_filetime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

std::uint64_t ticks_to_100ns(std::uint64_t ticks) {
  const long per_second = sysconf(_SC_CLK_TCK);
  return ticks * ticks_per_second_100ns / static_cast<std::uint64_t>(per_second > 0 ? per_second : 100);
}

// Copies a device path; the characters copied, or 0 with the last error.
DWORD copy_device_path(const std::wstring& path, LPWSTR buffer, DWORD size) {
  if (path.empty()) return fail_with(ERROR_FILE_NOT_FOUND, DWORD{0});
  if (buffer == nullptr || size < path.size() + 1) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(path.size());
}

// The host file mapped at `address` in this process, from /proc/self/maps.
std::string mapped_file_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address < start || address >= end) continue;
    if (path.empty() || path.front() != '/') return {};
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    return path;
  }
  return {};
}

}  // namespace

bool process_id_of(HANDLE process, pid_t& pid) {
  if (process == INVALID_HANDLE_VALUE) {
    pid = getpid();
    return true;
  }
  auto object = handle_table::instance().get_as<process_object>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  pid = object->pid();
  return true;
}

DWORD priority_class_for_nice(int nice) {
  if (nice <= -10) return HIGH_PRIORITY_CLASS;
  if (nice < 0) return ABOVE_NORMAL_PRIORITY_CLASS;
  if (nice == 0) return NORMAL_PRIORITY_CLASS;
  if (nice < 10) return BELOW_NORMAL_PRIORITY_CLASS;
  return IDLE_PRIORITY_CLASS;
}

LONG base_priority_for_nice(int nice) {
  switch (priority_class_for_nice(nice)) {
    case HIGH_PRIORITY_CLASS: return 13;
    case ABOVE_NORMAL_PRIORITY_CLASS: return 10;
    case BELOW_NORMAL_PRIORITY_CLASS: return 6;
    case IDLE_PRIORITY_CLASS: return 4;
    default: return 8;
  }
}

}  // namespace kvn::platform

DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR image_file_name, DWORD size) {
  using namespace kvn::platform;
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return 0;
  const auto host = detail::image_host_path(pid);
  if (!host) return fail_with(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED, DWORD{0});
  return copy_device_path(device_path_of(path_mapper::current().to_windows(*host)), image_file_name, size);
}

DWORD K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR file_name, DWORD size) {
  using namespace kvn::platform;
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return 0;
  if (pid != getpid()) return fail_with(ERROR_NOT_SUPPORTED, DWORD{0});
  const std::string host = mapped_file_at(reinterpret_cast<std::uintptr_t>(address));
  if (host.empty()) return fail_with(ERROR_INVALID_ADDRESS, DWORD{0});
  return copy_device_path(device_path_of(path_mapper::current().to_windows(host)), file_name, size);
}

DWORD GetPriorityClass(HANDLE process) {
  using namespace kvn::platform;
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return 0;
  const auto stat = detail::read_proc_stat(pid);
  if (!stat) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  return priority_class_for_nice(static_cast<int>(stat->nice));
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time, LPFILETIME kernel_time,
                     LPFILETIME user_time) {
  using namespace kvn::platform;
  if (creation_time == nullptr || exit_time == nullptr || kernel_time == nullptr || user_time == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return FALSE;
  const auto stat = detail::read_proc_stat(pid);
  if (!stat) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  *creation_time = to_filetime(epoch_difference_100ns + detail::boot_time_seconds() * ticks_per_second_100ns +
                               ticks_to_100ns(stat->start_ticks));
  *exit_time = FILETIME{0, 0};
  *kernel_time = to_filetime(ticks_to_100ns(stat->kernel_ticks));
  *user_time = to_filetime(ticks_to_100ns(stat->user_ticks));
  return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
  using namespace kvn::platform;
  if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return FALSE;
  const auto stat = detail::read_proc_stat(pid);
  if (!stat) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  PROCESS_MEMORY_COUNTERS result{};
  result.cb = sizeof(PROCESS_MEMORY_COUNTERS);
  result.PageFaultCount = static_cast<DWORD>(stat->minor_faults + stat->major_faults);
  result.WorkingSetSize = detail::status_kilobytes(pid, "VmRSS") * 1024;
  result.PeakWorkingSetSize = detail::status_kilobytes(pid, "VmHWM") * 1024;
  result.PagefileUsage = detail::status_kilobytes(pid, "VmSize") * 1024;
  result.PeakPagefileUsage = detail::status_kilobytes(pid, "VmPeak") * 1024;
  *counters = result;
  return TRUE;
}
