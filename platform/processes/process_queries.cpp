#include "platform/processes/process_queries.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <map>
#include <mutex>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

// The entries of /proc/<pid>/fd (the open descriptors); nullopt when the
// folder can't be read.
std::optional<DWORD> open_descriptor_count(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  DWORD count = 0;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The listing's own descriptor is no handle of the process.
    if (pid == getpid() && std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

// The largest private writable size seen per process, for the peak counter.
std::uint64_t record_pagefile_peak(pid_t pid, std::uint64_t bytes) {
  static std::mutex lock;
  static auto* peaks = new std::map<pid_t, std::uint64_t>();
  std::lock_guard guard(lock);
  auto& peak = (*peaks)[pid];
  peak = std::max(peak, bytes);
  return peak;
}

// The part of the process's thread stacks (and alternate signal stacks) that was
// never touched, in bytes. The C library maps a thread's whole stack writable, so
// VmData counts it at full size, where a Windows stack commits only as it grows:
// a stack counts by its resident and swapped pages. A stack is the anonymous
// writable mapping that holds a blocked thread's stack pointer (from
// /proc/<pid>/task/<tid>/syscall; the calling thread's own is known), or one that
// was mapped as a stack: marked no-huge-page (MAP_STACK) and lying right above a
// guard mapping without access, as thread and alternate stacks lie.
std::uint64_t untouched_stack_bytes(pid_t pid) {
  std::vector<std::uintptr_t> stack_pointers;
  const std::string task_folder = "/proc/" + std::to_string(pid) + "/task";
  const bool own = pid == ::getpid();
  const auto self_tid = static_cast<long>(::gettid());
  if (own) {
    int here = 0;
    stack_pointers.push_back(reinterpret_cast<std::uintptr_t>(&here));
  }
  if (DIR* tasks = ::opendir(task_folder.c_str())) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (own && std::strtol(entry->d_name, nullptr, 10) == self_tid) continue;
      std::ifstream file(task_folder + "/" + entry->d_name + "/syscall");
      std::vector<std::string> fields;
      for (std::string field; file >> field;) fields.push_back(field);
      // "running", or the call and its arguments followed by the stack pointer and
      // the program counter ("-1 sp pc" when blocked outside a call).
      if (fields.size() < 3) continue;
      const std::string& sp = fields[fields.size() - 2];
      if (sp.rfind("0x", 0) == 0) stack_pointers.push_back(std::strtoull(sp.c_str() + 2, nullptr, 16));
    }
    ::closedir(tasks);
  }

  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps) return 0;
  struct mapping {
    std::uintptr_t start = 0, end = 0;
    bool anonymous_writable = false;
    bool after_guard = false;
    bool no_huge_pages = false;
    std::uint64_t size_kb = 0, rss_kb = 0, swap_kb = 0;
  };
  std::uint64_t untouched_kb = 0;
  const auto account = [&](const mapping& m) {
    if (!m.anonymous_writable || m.end == 0) return;
    const bool holds_stack_pointer = std::any_of(stack_pointers.begin(), stack_pointers.end(), [&](std::uintptr_t sp) {
      return sp >= m.start && sp < m.end;
    });
    if (!holds_stack_pointer && !(m.no_huge_pages && m.after_guard)) return;
    const std::uint64_t touched = m.rss_kb + m.swap_kb;
    if (m.size_kb > touched) untouched_kb += m.size_kb - touched;
  };
  mapping current;
  std::uintptr_t previous_end = 0;
  bool previous_guard = false;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        std::isxdigit(static_cast<unsigned char>(line[0])) != 0 && line.find(':') > space;
    if (header) {
      account(current);
      std::istringstream fields(line);
      std::string range, permissions, offset, device, inode, path;
      fields >> range >> permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      current = mapping{};
      current.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
      current.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
      current.anonymous_writable = permissions == "rw-p" && inode == "0" && path.empty();
      current.after_guard = previous_guard && previous_end == current.start;
      previous_end = current.end;
      previous_guard = permissions == "---p";
      continue;
    }
    const auto kilobytes = [&](const char* name, std::uint64_t& out) {
      const std::size_t length = std::strlen(name);
      if (line.compare(0, length, name) == 0) out = std::strtoull(line.c_str() + length, nullptr, 10);
    };
    kilobytes("Size:", current.size_kb);
    kilobytes("Rss:", current.rss_kb);
    kilobytes("Swap:", current.swap_kb);
    if (line.rfind("VmFlags:", 0) == 0) current.no_huge_pages = (line + " ").find(" nh ") != std::string::npos;
  }
  account(current);
  return untouched_kb * 1024;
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
  // Commit: the private writable memory, without the never-touched part of the
  // thread stacks (reserved memory is mapped without access, and not in VmData).
  const std::uint64_t data = detail::status_kilobytes(pid, "VmData") * 1024;
  const std::uint64_t untouched = untouched_stack_bytes(pid);
  result.PagefileUsage = data > untouched ? data - untouched : 0;
  result.PeakPagefileUsage = record_pagefile_peak(pid, result.PagefileUsage);
  *counters = result;
  return TRUE;
}

BOOL GetProcessHandleCount(HANDLE process, PDWORD handle_count) {
  using namespace kvn::platform;
  if (handle_count == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return FALSE;
  const auto descriptors = open_descriptor_count(pid);
  if (!descriptors) return fail_with(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED, FALSE);
  DWORD count = *descriptors;
  if (pid == getpid()) count += static_cast<DWORD>(handle_table::instance().size());
  *handle_count = count;
  return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exe_name, PDWORD size) {
  using namespace kvn::platform;
  if (size == nullptr || (flags & ~PROCESS_NAME_NATIVE) != 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = 0;
  if (!process_id_of(process, pid)) return FALSE;
  const auto host = detail::image_host_path(pid);
  if (!host) return fail_with(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED, FALSE);
  std::wstring path = path_mapper::current().to_windows(*host);
  if (flags & PROCESS_NAME_NATIVE) path = device_path_of(path);
  if (path.empty()) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
  if (exe_name == nullptr || *size < path.size() + 1) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(exe_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}

BOOL K32EnumProcesses(DWORD* process_ids, DWORD cb, LPDWORD bytes_returned) {
  using namespace kvn::platform;
  if (bytes_returned == nullptr || (process_ids == nullptr && cb != 0)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail_with(win32_error_from_errno(errno, false), FALSE);
  const DWORD room = cb / sizeof(DWORD);
  DWORD filled = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (filled == room) break;
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    process_ids[filled++] = static_cast<DWORD>(id);
  }
  ::closedir(dir);
  *bytes_returned = filled * static_cast<DWORD>(sizeof(DWORD));
  return TRUE;
}
