// The machine's disks as devices: "\\.\PhysicalDrive<N>" (disk N), "\\.\Scsi<N>:"
// (the storage port of disk N) and "\\.\Volume{...}" / "\\?\Volume{...}" (a volume
// of platform/files/volumes.h, without the trailing backslash), opened through
// CreateFileW's device namespace, and the storage requests of DeviceIoControl on
// them.
// Disks: the host's block devices that have a device behind them
// (<host>/sys/block/<name>/device, in name order, so loop and RAM disks are left
// out), else as many as the machine's hardware folder gives serials for
// ("disk<N>.serial", platform/system/hardware_facts.h). A disk's serial number comes
// from sysfs (device/serial, serial, the unit serial page device/vpd_pg80, then
// udev's ID_SERIAL_SHORT), else from the machine's file; vendor, model and
// revision from sysfs. The volumes lie on the disk that holds the machine folder
// (found through /sys/dev/block), disk 0 when the host can't tell.
// A drive's volume also opens as "\\.\C:" (the letter of a volume of the machine).
// Requests: IOCTL_STORAGE_GET_DEVICE_NUMBER (disks and volumes),
// IOCTL_STORAGE_QUERY_PROPERTY with StorageDeviceProperty (disks and volumes;
// a volume answers for its disk), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS (volumes),
// IOCTL_DISK_PERFORMANCE and IOCTL_DISK_PERFORMANCE_OFF (disks, from
// platform/perf/disk_performance.h). SMART_GET_VERSION, SMART_RCV_DRIVE_DATA,
// IOCTL_SCSI_MINIPORT and every other code fail with ERROR_INVALID_FUNCTION, as on
// a machine whose disks and ports don't offer them.
// Access: an open with no access rights or only FILE_READ_ATTRIBUTES, SYNCHRONIZE
// and READ_CONTROL (for the storage queries) is open to everyone, as on Windows. A
// disk, port or volume opened for reading or writing data is refused: with
// ERROR_ACCESS_DENIED unless the machine's administrator (the registry's effective
// uid 0) asks, and with ERROR_NOT_SUPPORTED for the administrator, since no raw
// data lies behind these devices here (ReadFile, SetFilePointerEx and GetFileSizeEx
// could not work on such a handle).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr DWORD SMART_GET_VERSION = 0x00074080;
constexpr DWORD SMART_RCV_DRIVE_DATA = 0x0007C088;
constexpr DWORD IOCTL_SCSI_MINIPORT = 0x0004D008;

// STORAGE_PROPERTY_ID and STORAGE_QUERY_TYPE values.
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD PropertyStandardQuery = 0;
constexpr DWORD PropertyExistsQuery = 1;

// STORAGE_BUS_TYPE values the machine reports.
constexpr DWORD BusTypeUnknown = 0x00;
constexpr DWORD BusTypeScsi = 0x01;
constexpr DWORD BusTypeAta = 0x03;
constexpr DWORD BusTypeSata = 0x0B;
constexpr DWORD BusTypeNvme = 0x11;

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct STORAGE_DESCRIPTOR_HEADER {
  DWORD Version;
  DWORD Size;
};

// Offsets count from the start of the descriptor; 0 means "not given". The texts
// are NUL-terminated bytes after the fixed part.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;  // sizeof(STORAGE_DEVICE_DESCRIPTOR)
  DWORD Size;     // the whole descriptor with its texts
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

namespace kvn::platform {

// One disk of the machine as the devices report it.
struct machine_disk {
  std::string host_name;  // "sda", "nvme0n1"; empty for a disk of the machine's files
  std::string serial;     // empty when unknown
  std::string vendor;
  std::string product;
  std::string revision;
  DWORD bus_type = BusTypeUnknown;
};

// The machine's disks, disk N at index N (read anew at each call).
std::vector<machine_disk> machine_disks();

// The disk number and partition of the disk that holds a host folder; nullopt
// when the host can't tell.
struct disk_location {
  DWORD disk = 0;
  DWORD partition = 0;
};
std::optional<disk_location> disk_of_host_folder(const std::string& host_folder);
// The same for the file system of the device number `device_number` (a status's st_dev).
std::optional<disk_location> disk_of_device(dev_t device_number);

struct device_open_request;

namespace detail {

// Opens the volume of a drive letter ("\\.\C:"): INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when the machine has no such drive.
HANDLE open_drive_volume(wchar_t letter, const device_open_request& request);

// Registers the device openers with CreateFileW's device namespace (once).
void register_disk_devices();

// DeviceIoControl on a disk, port or volume handle; nullopt for another handle.
std::optional<BOOL> disk_device_control(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                                        LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned);

}  // namespace detail
}  // namespace kvn::platform
