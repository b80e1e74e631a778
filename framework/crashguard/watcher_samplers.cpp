#include "framework/crashguard/detail/watcher_samplers.h"

#include <algorithm>
#include <cstdio>

#include "framework/core/exceptions.h"
#include "framework/crashguard/process_watcher.h"
#include "framework/log/log.h"
#include "framework/system/tokens.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"
#include "platform/perf/disk_performance.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry.h"
#include "platform/system/system_info.h"

namespace kvn::crashguard::detail {
namespace {

constexpr auto disk_log = kvn::log::make_location("crashguard", "CC6688E2", __LINE__);
constexpr DWORD minimum_sample_interval_ms = 500;

std::uint64_t value_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool due(std::uint32_t last_tick, std::uint32_t now) {
  return last_tick == 0 || now - last_tick >= minimum_sample_interval_ms;
}

HANDLE open_device(const std::wstring& name) {
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// Turns the partition manager's disk counters on; throws kvn::exceptions::error
// with the registry status.
void enable_disk_counters() {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Partmgr", 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) throw kvn::exceptions::error(status, "Cannot create registry key");
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  status = RegQueryValueExW(key, L"EnableCounterForIoctl", nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS || type != REG_DWORD || value != 1) {
    const DWORD one = 1;
    status = RegSetValueExW(key, L"EnableCounterForIoctl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                            sizeof one);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw kvn::exceptions::error(status, "Cannot write key value");
    return;
  }
  RegCloseKey(key);
}

}  // namespace

ProcessorSampler::~ProcessorSampler() {
  if (process != nullptr) CloseHandle(process);
}

void ProcessorSampler::Open() {
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    error = GetLastError();
    process = nullptr;
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  processors = info.dwNumberOfProcessors;
  Sample();
}

void ProcessorSampler::Sample() {
  if (error != 0) return;
  const std::uint32_t now = WatcherTick();
  if (!due(current.tick, now)) return;
  FILETIME idle{}, kernel{}, user{};
  FILETIME creation{}, exit{}, process_kernel{}, process_user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return;
  if (!GetProcessTimes(process, &creation, &exit, &process_kernel, &process_user)) return;
  previous = current;
  current.tick = now == 0 ? 1 : now;
  current.system_idle = value_of(idle);
  current.system_kernel = value_of(kernel);
  current.system_user = value_of(user);
  current.process_kernel = value_of(process_kernel);
  current.process_user = value_of(process_user);
}

DiskSampler::~DiskSampler() {
  if (disk == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE_OFF, nullptr, 0, nullptr, 0, &returned, nullptr);
  CloseHandle(disk);
}

void DiskSampler::Open(wchar_t letter) {
  drive_letter = letter;
  wchar_t volume_name[16];
  std::swprintf(volume_name, 16, L"\\\\.\\%lc:", static_cast<wint_t>(letter));
  const HANDLE volume = open_device(volume_name);
  if (volume == INVALID_HANDLE_VALUE) {
    error = ERROR_INVALID_DRIVE;
    return;
  }
  VOLUME_DISK_EXTENTS extents{};
  DWORD returned = 0;
  if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents, &returned,
                      nullptr) &&
      extents.NumberOfDiskExtents == 1) {
    wchar_t disk_name[40];
    std::swprintf(disk_name, 40, L"\\\\.\\PhysicalDrive%u", extents.Extents[0].DiskNumber);
    disk = open_device(disk_name);
  }
  CloseHandle(volume);
  if (disk == INVALID_HANDLE_VALUE) {
    error = ERROR_INVALID_DRIVE;
    return;
  }
  if (RunningUnderAdminAccount()) {
    try {
      enable_disk_counters();
    } catch (const std::exception& e) {
      kvn::log::WriteFormatted(7, disk_log, "Couldn't enable disk monitoring ({})", e.what());
    }
  }
  Sample();
}

void DiskSampler::Sample() {
  if (error != 0 || disk == INVALID_HANDLE_VALUE) return;
  const std::uint32_t now = WatcherTick();
  if (!due(current.tick, now)) return;
  DISK_PERFORMANCE record{};
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &record, sizeof record, &returned, nullptr)) return;
  previous = current;
  current.tick = now == 0 ? 1 : now;
  current.read_time = static_cast<std::uint64_t>(record.ReadTime.QuadPart);
  current.write_time = static_cast<std::uint64_t>(record.WriteTime.QuadPart);
  current.query_time = static_cast<std::uint64_t>(record.QueryTime.QuadPart);
  current.idle_time = static_cast<std::uint64_t>(record.IdleTime.QuadPart);
}

bool IsSystemBusy(const ProcessorSampler& processor, const DiskSampler& disk) {
  if (processor.error == 0) {
    if (processor.previous.tick == 0 || processor.current.tick == 0) return true;
    const std::uint64_t idle = processor.current.system_idle - processor.previous.system_idle;
    const std::uint64_t total = (processor.current.system_kernel - processor.previous.system_kernel) +
                                (processor.current.system_user - processor.previous.system_user);
    if (total != 0 && static_cast<double>(idle) / static_cast<double>(total) < 0.1) return true;
  }
  if (disk.error == 0 && disk.previous.tick != 0 && disk.current.tick != 0) {
    const double d = static_cast<double>(disk.current.query_time) - static_cast<double>(disk.previous.query_time);
    if (d != 0) {
      const double idle = static_cast<double>(disk.current.idle_time) - static_cast<double>(disk.previous.idle_time);
      if (std::max(0.0, (d - idle) / d) > 0.8) return true;
    }
  }
  return false;
}

}  // namespace kvn::crashguard::detail
