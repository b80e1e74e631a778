// Openers for sub-namespaces of the "\\.\" device namespace. CreateFileW gives
// a path that starts with a registered prefix (compared case-insensitively,
// "\\.\pipe\" for instance) to that prefix's opener; every other "\\.\" name is
// a device this machine does not have and fails with ERROR_FILE_NOT_FOUND, as an
// absent device does on Windows. The disks, their ports and the volumes
// ("\\.\PhysicalDrive", "\\.\Scsi", "\\.\Volume{") are registered by
// platform/files/disk_devices.h.
// Differences from Windows: no other built-in devices (consoles, drivers).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform {

// The CreateFileW arguments an opener receives.
struct device_open_request {
  DWORD desired_access = 0;
  DWORD share_mode = 0;
  LPSECURITY_ATTRIBUTES security = nullptr;
  DWORD creation_disposition = 0;
  DWORD flags_and_attributes = 0;
};

// Opens `name` (the part of the path after the prefix, as the caller spelled
// it). Returns the new handle, or INVALID_HANDLE_VALUE with the last error set.
using device_opener = std::function<HANDLE(std::wstring_view name, const device_open_request& request)>;

// Registers (or replaces) the opener of a prefix such as L"\\\\.\\pipe\\".
// The prefix must start with "\\.\"; it ends with a backslash for a folder of
// devices, or is the stem of device names ("\\.\PhysicalDrive" takes
// "PhysicalDrive0"; the opener gets "0").
void register_device_namespace(std::wstring prefix, device_opener opener);

// Looks up a device path: the opener and the name after its prefix, or nullopt
// when no registered prefix matches. The path uses backslashes.
struct device_match {
  device_opener opener;
  std::wstring name;
};
std::optional<device_match> find_device_namespace(std::wstring_view path);

}  // namespace kvn::platform
