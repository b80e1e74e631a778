// Disk performance counters (IOCTL_DISK_PERFORMANCE on "\\.\PhysicalDrive<N>")
// from the host's /proc/diskstats line of the disk: BytesRead and BytesWritten are
// the sectors read and written times 512, ReadTime and WriteTime the milliseconds
// spent reading and writing, ReadCount and WriteCount the completed requests,
// QueueDepth the requests in flight, QueryTime the monotonic clock at the query,
// IdleTime the query time less the time the disk was busy (io_ticks), all times in
// 100 ns. The volume's disk comes from IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on
// "\\.\C:" (one extent: the volume lies on the disk of platform/files/disk_devices.h).
// Differences from Windows: the counters are always on (IOCTL_DISK_PERFORMANCE_OFF
// succeeds without effect); SplitCount is 0; a disk the host doesn't have (one of
// the machine's files) fails with ERROR_INVALID_FUNCTION.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/win_types.h"

constexpr DWORD IOCTL_DISK_PERFORMANCE = 0x00070020;
constexpr DWORD IOCTL_DISK_PERFORMANCE_OFF = 0x00070060;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

struct DISK_PERFORMANCE {
  LARGE_INTEGER BytesRead;
  LARGE_INTEGER BytesWritten;
  LARGE_INTEGER ReadTime;
  LARGE_INTEGER WriteTime;
  LARGE_INTEGER IdleTime;
  DWORD ReadCount;
  DWORD WriteCount;
  DWORD QueueDepth;
  DWORD SplitCount;
  LARGE_INTEGER QueryTime;
  DWORD StorageDeviceNumber;
  WCHAR StorageManagerName[8];
};

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

namespace kvn::platform::detail {

// The performance record of a host block device ("sda") from /proc/diskstats
// (read below the host facts root), with `now_100ns` as the query time; nullopt
// when the device has no line.
std::optional<DISK_PERFORMANCE> read_disk_performance(const std::string& host_name, std::uint64_t now_100ns);

}  // namespace kvn::platform::detail
