#include "platform/files/disk_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <time.h>

#include "platform/base/case_fold.h"
#include "platform/base/detail/fd_holder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/device_namespace.h"
#include "platform/files/files.h"
#include "platform/files/volumes.h"
#include "platform/perf/disk_performance.h"
#include "platform/registry/registry_users.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/system/hardware_facts.h"
#include "platform/base/detail/folder_entries.h"

namespace kvn::platform {
namespace {

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string sysfs_text(const std::string& host_path) {
  auto text = read_small_file(host_path, 4096);
  return text ? trimmed(*text) : std::string();
}

// The unit serial number page (0x80): 4-byte header whose last byte is the length.
std::string serial_from_vpd(const std::string& host_path) {
  auto page = read_small_file(host_path, 4096);
  if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80) return {};
  const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>((*page)[3]), page->size() - 4);
  return trimmed(page->substr(4, length));
}

std::string serial_from_udev(const std::string& block) {
  const std::string dev = sysfs_text(block + "/dev");
  if (dev.empty()) return {};
  auto data = read_small_file(host_facts_path("/run/udev/data/b" + dev), 1 << 16);
  if (!data) return {};
  const std::string key = "E:ID_SERIAL_SHORT=";
  for (std::size_t at = 0; at < data->size();) {
    auto end = data->find('\n', at);
    if (end == std::string::npos) end = data->size();
    if (data->compare(at, key.size(), key) == 0) return trimmed(data->substr(at + key.size(), end - at - key.size()));
    at = end + 1;
  }
  return {};
}

machine_disk host_disk(const std::string& name) {
  machine_disk disk;
  disk.host_name = name;
  const std::string block = host_facts_path("/sys/block/" + name);
  {
    // The serial goes into the hardware identity root sends on another account's machine:
    // read as the owner could read it, so that it is the one the owner's own run computes
    // (none where the owner may read none).
    const host_facts_as_owner as_owner;
    if (!as_owner.refused()) {
      for (const char* source : {"/device/serial", "/serial"}) {
        disk.serial = sysfs_text(block + source);
        if (!disk.serial.empty()) break;
      }
      if (disk.serial.empty()) disk.serial = serial_from_vpd(block + "/device/vpd_pg80");
      if (disk.serial.empty()) disk.serial = serial_from_udev(block);
    }
  }
  disk.vendor = sysfs_text(block + "/device/vendor");
  disk.product = sysfs_text(block + "/device/model");
  disk.revision = sysfs_text(block + "/device/rev");
  if (disk.revision.empty()) disk.revision = sysfs_text(block + "/device/firmware_rev");
  if (name.rfind("nvme", 0) == 0)
    disk.bus_type = BusTypeNvme;
  else if (name.rfind("sd", 0) == 0)
    disk.bus_type = BusTypeScsi;
  else if (name.rfind("hd", 0) == 0)
    disk.bus_type = BusTypeAta;
  return disk;
}

std::vector<std::string> host_disk_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(host_facts_path("/sys/block"), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code missing;
    if (std::filesystem::exists(it->path() / "device", missing)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The disk numbers the machine's hardware folder gives serials for ("disk<N>.serial"),
// listed and read through the folder's descriptor: a link at the folder or at a file,
// and anything that is not a regular file, give no serial.
std::vector<machine_disk> machine_file_disks() {
  std::vector<machine_disk> disks;
  const detail::fd_holder folder(open_machine_hardware_folder());
  detail::for_each_entry(folder.get(), [&](const dirent& entry) {
    const std::string name = entry.d_name;
    if (name.size() <= 11 || name.rfind("disk", 0) != 0 || name.substr(name.size() - 7) != ".serial") return;
    const std::string digits = name.substr(4, name.size() - 11);
    if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    auto serial = read_small_file_at(folder.get(), name, 4096);
    if (!serial) return;
    const std::size_t index = std::stoul(digits);
    if (disks.size() <= index) disks.resize(index + 1);
    disks[index].serial = *serial;
  });
  return disks;
}

std::optional<DWORD> parse_number(std::wstring_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  DWORD value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<DWORD>(c - L'0');
  }
  return value;
}

bool is_administrator() { return registry_effective_uid() == 0; }

// Rights beyond these read or change the disk's data.
constexpr DWORD kQueryRights = FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL;

// An open that asks for more than the queries: refused with ERROR_ACCESS_DENIED for
// anyone but the administrator, and with ERROR_NOT_SUPPORTED for the administrator,
// since the machine has no raw data behind its disks, ports and volumes (a handle
// whose reads all fail would only mislead). 0 when the open may go on.
DWORD data_access_refusal(const device_open_request& request) {
  if ((request.desired_access & ~kQueryRights) == 0) return ERROR_SUCCESS;
  return is_administrator() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

enum class device_kind { disk, port, volume };

class disk_device_object final : public kernel_object {
 public:
  disk_device_object(device_kind kind, DWORD number, std::wstring volume_guid_path)
      : kind_(kind), number_(number), volume_(std::move(volume_guid_path)) {}
  object_kind kind() const override { return object_kind::other; }

  device_kind device() const { return kind_; }
  DWORD number() const { return number_; }
  const std::wstring& volume() const { return volume_; }

 private:
  device_kind kind_;
  DWORD number_;
  std::wstring volume_;  // the volume's GUID path, for volumes
};

HANDLE open_numbered(device_kind kind, std::wstring_view name, const device_open_request& request) {
  std::wstring_view digits = name;
  if (kind == device_kind::port) {
    if (digits.empty() || digits.back() != L':') return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    digits.remove_suffix(1);
  }
  auto number = parse_number(digits);
  if (!number || *number >= machine_disks().size()) return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  if (const DWORD refused = data_access_refusal(request)) return fail_with(refused, INVALID_HANDLE_VALUE);
  return handle_table::instance().insert(std::make_shared<disk_device_object>(kind, *number, std::wstring()));
}

HANDLE open_volume(std::wstring_view name, const device_open_request& request) {
  // name is what follows "\\.\Volume{"; the volume's GUID path ends with "}\".
  for (const volume& v : machine_volumes()) {
    const std::wstring_view guid(v.guid_path);
    const std::wstring_view bare = guid.substr(std::wstring_view(L"\\\\?\\Volume{").size());
    if (bare.size() < 1 || !equal_folded(name, bare.substr(0, bare.size() - 1))) continue;
    if (const DWORD refused = data_access_refusal(request)) return fail_with(refused, INVALID_HANDLE_VALUE);
    return handle_table::instance().insert(std::make_shared<disk_device_object>(device_kind::volume, 0, v.guid_path));
  }
  return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

// The start and length in bytes of a partition of a host disk (the whole disk
// for partition 0), from sysfs; zeros when the host can't tell.
std::pair<std::uint64_t, std::uint64_t> partition_extent(DWORD disk, DWORD partition) {
  const auto names = host_disk_names();
  if (disk >= names.size()) return {0, 0};
  const std::string block = host_facts_path("/sys/block/" + names[disk]);
  auto sectors = [](const std::string& file) -> std::uint64_t {
    try {
      return std::stoull(sysfs_text(file));
    } catch (...) {
      return 0;
    }
  };
  if (partition == 0) return {0, sectors(block + "/size") * 512};
  std::error_code error;
  for (std::filesystem::directory_iterator it(block, error), end; !error && it != end; it.increment(error)) {
    const std::string folder = it->path().string();
    if (sysfs_text(folder + "/partition") == std::to_string(partition))
      return {sectors(folder + "/start") * 512, sectors(folder + "/size") * 512};
  }
  return {0, 0};
}

BOOL volume_disk_extents(const disk_location& location, LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned) {
  if (out_buffer == nullptr || out_size < sizeof(VOLUME_DISK_EXTENTS)) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  VOLUME_DISK_EXTENTS extents{};
  extents.NumberOfDiskExtents = 1;
  extents.Extents[0].DiskNumber = location.disk;
  const auto [start, length] = partition_extent(location.disk, location.partition);
  extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(start);
  extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(length);
  std::memcpy(out_buffer, &extents, sizeof extents);
  if (bytes_returned) *bytes_returned = sizeof extents;
  return TRUE;
}

BOOL disk_performance(DWORD disk, LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned) {
  if (out_buffer == nullptr || out_size < sizeof(DISK_PERFORMANCE)) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  const auto names = host_disk_names();
  if (disk >= names.size()) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_100ns =
      static_cast<std::uint64_t>(now.tv_sec) * 10'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec) / 100;
  auto record = detail::read_disk_performance(names[disk], now_100ns);
  if (!record) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  record->StorageDeviceNumber = disk;
  std::memcpy(out_buffer, &*record, sizeof *record);
  if (bytes_returned) *bytes_returned = sizeof *record;
  return TRUE;
}

disk_location volume_location(const std::wstring& guid_path) {
  char letter = 'C';
  for (const volume& v : machine_volumes())
    if (v.guid_path == guid_path && v.letter != 0) letter = static_cast<char>(v.letter);
  if (letter == 'Z') return disk_of_host_folder("/").value_or(disk_location{});
  struct stat drive{};
  if (!drive_folder_status(static_cast<wchar_t>(letter), drive)) return disk_location{};
  return disk_of_device(drive.st_dev).value_or(disk_location{});
}

std::vector<std::uint8_t> device_descriptor(const machine_disk& disk) {
  std::vector<std::uint8_t> bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
  STORAGE_DEVICE_DESCRIPTOR descriptor{};
  auto add_text = [&](const std::string& text) -> DWORD {
    if (text.empty()) return 0;
    const auto offset = static_cast<DWORD>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return offset;
  };
  descriptor.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  descriptor.DeviceType = 0;  // direct-access block device
  descriptor.CommandQueueing = FALSE;
  descriptor.VendorIdOffset = add_text(disk.vendor);
  descriptor.ProductIdOffset = add_text(disk.product);
  descriptor.ProductRevisionOffset = add_text(disk.revision);
  descriptor.SerialNumberOffset = add_text(disk.serial);
  descriptor.BusType = disk.bus_type;
  descriptor.Size = static_cast<DWORD>(bytes.size());
  std::memcpy(bytes.data(), &descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  return bytes;
}

BOOL query_property(DWORD disk_number, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                    LPDWORD bytes_returned) {
  if (in_buffer == nullptr || in_size < 8) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  STORAGE_PROPERTY_QUERY query{};
  std::memcpy(&query, in_buffer, 8);
  if (query.PropertyId != StorageDeviceProperty) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  const auto disks = machine_disks();
  if (disk_number >= disks.size()) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
  if (query.QueryType == PropertyExistsQuery) {
    if (bytes_returned) *bytes_returned = 0;
    return TRUE;
  }
  if (query.QueryType != PropertyStandardQuery) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (out_buffer == nullptr || out_size < sizeof(STORAGE_DESCRIPTOR_HEADER))
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // A short buffer gets the start of the descriptor; its Size tells the whole.
  const auto descriptor = device_descriptor(disks[disk_number]);
  const auto copied = static_cast<DWORD>(std::min<std::size_t>(descriptor.size(), out_size));
  std::memcpy(out_buffer, descriptor.data(), copied);
  if (bytes_returned) *bytes_returned = copied;
  return TRUE;
}

}  // namespace

std::vector<machine_disk> machine_disks() {
  std::vector<machine_disk> disks;
  for (const std::string& name : host_disk_names()) disks.push_back(host_disk(name));
  auto files = machine_file_disks();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i >= disks.size()) disks.push_back(files[i]);
    else if (disks[i].serial.empty()) disks[i].serial = files[i].serial;
  }
  return disks;
}

std::optional<disk_location> disk_of_host_folder(const std::string& host_folder) {
  struct stat info{};
  if (::stat(host_folder.c_str(), &info) != 0) return std::nullopt;
  return disk_of_device(info.st_dev);
}

std::optional<disk_location> disk_of_device(dev_t device_number) {
  const std::string dev = std::to_string(major(device_number)) + ":" + std::to_string(minor(device_number));
  std::error_code error;
  const auto device = std::filesystem::canonical(host_facts_path("/sys/dev/block/" + dev), error);
  if (error) return std::nullopt;
  disk_location location;
  std::string disk_name = device.filename().string();
  if (std::error_code e; std::filesystem::exists(device / "partition", e)) {
    try {
      location.partition = static_cast<DWORD>(std::stoul(sysfs_text((device / "partition").string())));
    } catch (...) {
      location.partition = 0;
    }
    disk_name = device.parent_path().filename().string();
  }
  const auto names = host_disk_names();
  const auto found = std::find(names.begin(), names.end(), disk_name);
  if (found == names.end()) return std::nullopt;
  location.disk = static_cast<DWORD>(found - names.begin());
  return location;
}

namespace detail {

HANDLE open_drive_volume(wchar_t letter, const device_open_request& request) {
  const wchar_t upper = (letter >= L'a' && letter <= L'z') ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
  for (const volume& v : machine_volumes()) {
    if (v.letter != upper) continue;
    if (const DWORD refused = data_access_refusal(request)) return fail_with(refused, INVALID_HANDLE_VALUE);
    return handle_table::instance().insert(std::make_shared<disk_device_object>(device_kind::volume, 0, v.guid_path));
  }
  return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

void register_disk_devices() {
  static const bool registered = [] {
    register_device_namespace(L"\\\\.\\PhysicalDrive", [](std::wstring_view name, const device_open_request& request) {
      return open_numbered(device_kind::disk, name, request);
    });
    register_device_namespace(L"\\\\.\\Scsi", [](std::wstring_view name, const device_open_request& request) {
      return open_numbered(device_kind::port, name, request);
    });
    register_device_namespace(L"\\\\.\\Volume{", open_volume);
    return true;
  }();
  (void)registered;
}

std::optional<BOOL> disk_device_control(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                                        LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned) {
  auto object = handle_table::instance().get_as<disk_device_object>(device);
  if (!object) return std::nullopt;
  if (bytes_returned) *bytes_returned = 0;
  if (object->device() == device_kind::port) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  disk_location location{object->number(), 0};
  if (object->device() == device_kind::volume) location = volume_location(object->volume());
  switch (control_code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (out_buffer == nullptr || out_size < sizeof(STORAGE_DEVICE_NUMBER))
        return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
      const STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, location.disk, location.partition};
      std::memcpy(out_buffer, &number, sizeof number);
      if (bytes_returned) *bytes_returned = sizeof number;
      return TRUE;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return query_property(location.disk, in_buffer, in_size, out_buffer, out_size, bytes_returned);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
      if (object->device() != device_kind::volume) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
      return volume_disk_extents(location, out_buffer, out_size, bytes_returned);
    case IOCTL_DISK_PERFORMANCE:
      if (object->device() != device_kind::disk) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
      return disk_performance(location.disk, out_buffer, out_size, bytes_returned);
    case IOCTL_DISK_PERFORMANCE_OFF:
      if (object->device() != device_kind::disk) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
      return TRUE;
    default:
      return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  }
}

}  // namespace detail
}  // namespace kvn::platform
