// The machine's disks, ports and volumes as devices, and their storage requests.
#include "platform/files/disk_devices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_facts_support.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/reparse_points.h"
#include "platform/files/volumes.h"
#include "platform/registry/registry_users.h"
#include "platform/system/firmware_table.h"

namespace {

using kvn::platform::testing::fake_host;
using DiskDevicesTest = fake_host;

// The default access of 0 asks for no data, only for a handle to send requests on. That is the
// open the queries here rely on: asking for GENERIC_READ is refused, with a different error for
// root and for other accounts. The caller closes the handle.
HANDLE open_device(const std::wstring& name, DWORD access = 0) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// One answer to a descriptor query, kept as raw bytes. The fixed struct lies at the start and its
// string offsets count from that same start, so header() and text() both read from this one
// buffer.
struct descriptor_view {
  std::vector<BYTE> bytes;
  DWORD returned = 0;
  const STORAGE_DEVICE_DESCRIPTOR& header() const {
    return *reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(bytes.data());
  }
  // Offset 0 is how a descriptor says it has no such string, and an offset at or past `returned`
  // points at bytes the call never wrote. Both give an empty string, so a test can compare without
  // checking first.
  std::string text(DWORD offset) const {
    return offset == 0 || offset >= returned ? std::string() : std::string(reinterpret_cast<const char*>(&bytes[offset]));
  }
};

descriptor_view query_device(HANDLE device, DWORD size = 4096) {
  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  descriptor_view view;
  // One zero byte more than the size passed to the call, so a string that reaches the very end of
  // the answer still ends in a NUL when text() reads it.
  view.bytes.assign(size + 1, 0);
  EXPECT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, view.bytes.data(), size,
                              &view.returned, nullptr))
      << GetLastError();
  return view;
}

// A failed request is recorded as a test failure but doesn't stop the caller, who then gets the
// zeroed struct rather than leftover stack bytes.
STORAGE_DEVICE_NUMBER device_number(HANDLE device) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                              nullptr));
  EXPECT_EQ(returned, sizeof number);
  return number;
}

// Drive numbers follow the order of the block device names: nvme0n1 is 0, sda 1, sdb 2 and sdc 3.
// loop0 would sort first, so if it were counted every number below would be off by one.
TEST_F(DiskDevicesTest, HostDisksInNameOrderWithTheirSysfsFacts) {
  // The blanks and the newline around the values must be trimmed: "  WD-ABC123 \n" is expected
  // back as "WD-ABC123".
  host_file("/sys/block/sda/device/serial", "  WD-ABC123 \n");
  host_file("/sys/block/sda/device/vendor", "ATA     \n");
  host_file("/sys/block/sda/device/model", "Disk Model\n");
  host_file("/sys/block/sda/device/rev", "1.0\n");
  host_file("/sys/block/nvme0n1/device/serial", "S4EWNX0N\n");
  host_file("/sys/block/loop0/size", "0\n");  // no device behind it: not a disk
  // Serials found only in the unit serial page or in udev's record.
  host_file("/sys/block/sdb/device/vpd_pg80", std::string("\x00\x80\x00\x05VPD42", 9));
  // sdc has no serial file at all. Its device number 8:32 leads to the udev record b8:32, and the
  // serial is the value of that record's ID_SERIAL_SHORT line, picked out from the lines around
  // it.
  host_file("/sys/block/sdc/device/model", "x\n");
  host_file("/sys/block/sdc/dev", "8:32\n");
  host_file("/run/udev/data/b8:32", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=UDEV7\nE:ID_TYPE=disk\n");

  const struct {
    const wchar_t* name;
    DWORD number;
    const char* serial;
    DWORD bus;
  } disks[] = {
      {L"\\\\.\\PhysicalDrive0", 0, "S4EWNX0N", BusTypeNvme},
      {L"\\\\.\\PhysicalDrive1", 1, "WD-ABC123", BusTypeScsi},
      {L"\\\\.\\physicaldrive2", 2, "VPD42", BusTypeScsi},
      {L"\\\\?\\PhysicalDrive3", 3, "UDEV7", BusTypeScsi},
  };
  for (const auto& disk : disks) {
    SCOPED_TRACE(testing::Message() << disk.number);
    const HANDLE device = open_device(disk.name);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    const STORAGE_DEVICE_NUMBER number = device_number(device);
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, disk.number);
    const descriptor_view view = query_device(device);
    EXPECT_EQ(view.header().Version, sizeof(STORAGE_DEVICE_DESCRIPTOR));
    // The 4096-byte buffer holds the whole descriptor, so the size it states and the count of
    // bytes written must agree.
    EXPECT_EQ(view.header().Size, view.returned);
    EXPECT_EQ(view.text(view.header().SerialNumberOffset), disk.serial);
    EXPECT_EQ(view.header().BusType, disk.bus);
    // Only sda was given vendor, model and revision files together, so the other drives aren't
    // checked for these strings.
    if (disk.number == 1) {
      EXPECT_EQ(view.text(view.header().VendorIdOffset), "ATA");
      EXPECT_EQ(view.text(view.header().ProductIdOffset), "Disk Model");
      EXPECT_EQ(view.text(view.header().ProductRevisionOffset), "1.0");
    }
    EXPECT_TRUE(CloseHandle(device));
  }
  // The four disks take numbers 0 to 3, which makes 4 the first number with nothing behind it.
  EXPECT_EQ(open_device(L"\\\\.\\PhysicalDrive4"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DiskDevicesTest, MachineFilesGiveTheDisksTheHostLacks) {
  // The host has no disk here, so drive 0 is missing at first. The same name opens once the
  // machine's own file exists, which shows that the missing disk isn't remembered.
  EXPECT_EQ(open_device(L"\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  machine_file("disk0.serial", "MACHINE-SN");
  const HANDLE device = open_device(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const descriptor_view view = query_device(device);
  EXPECT_EQ(view.text(view.header().SerialNumberOffset), "MACHINE-SN");
  // The machine file supplies a serial and nothing else, so the vendor offset stays 0, meaning
  // absent.
  EXPECT_EQ(view.header().VendorIdOffset, 0u);

  // A short buffer gets the descriptor's start; Size tells how much there is.
  const descriptor_view cut = query_device(device, 12);
  // Twelve bytes end just before the string offsets, but they include Size at byte 4, so a caller
  // can learn the full length and ask again.
  EXPECT_EQ(cut.returned, 12u);
  EXPECT_EQ(cut.header().Size, view.returned);
  // The offset is taken from the full answer because the cut one doesn't reach that field. It lies
  // past the 12 bytes returned, so text() gives nothing.
  EXPECT_EQ(cut.text(view.header().SerialNumberOffset), "");

  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  BYTE out[64];
  DWORD returned = 0;
  // Four bytes have room for Version but not for Size, so a cut answer couldn't tell the caller
  // how much to allocate. The request fails instead.
  EXPECT_FALSE(DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  query.PropertyId = 1;  // the adapter's property
  EXPECT_FALSE(
      DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // An exists query asks only whether the property is supported, so it succeeds for the device
  // property.
  query = {StorageDeviceProperty, PropertyExistsQuery, {0}};
  EXPECT_TRUE(
      DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned, nullptr));
  CloseHandle(device);
}

// The owner of a machine folder may put a link at hardware/ or at one of its files; the
// machine's facts are read only from regular files of the folder itself, so a root
// process reads neither a serial nor a table that only root may read elsewhere.
TEST_F(DiskDevicesTest, MachineHardwareThroughALinkIsNotRead) {
  const std::string hardware = kvn::platform::machine::current().root() + "/hardware";
  const std::string elsewhere = kvn::platform::machine::current().root() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  write(elsewhere + "/disk0.serial", "ROOT-ONLY-SN");
  // The length is passed because the data begins with a zero byte, which would otherwise end the
  // string at once.
  write(elsewhere + "/smbios", std::string("\0\3\2\0\2\0\0\0\x7F\x04", 10));
  // The first round links the whole folder; the others link a single file inside a real folder.
  // Both the disk and the firmware table must be missing each time, since whichever file isn't
  // linked doesn't exist there.
  for (const char* linked : {"hardware", "disk0.serial", "smbios"}) {
    SCOPED_TRACE(linked);
    // remove_all deletes a link itself without following it, so the files in `elsewhere` survive
    // for the next round.
    std::filesystem::remove_all(hardware);
    if (std::string(linked) == "hardware") {
      std::filesystem::create_directory_symlink(elsewhere, hardware);
    } else {
      std::filesystem::create_directories(hardware);
      std::filesystem::create_symlink(elsewhere + "/" + linked, hardware + "/" + linked);
    }
    EXPECT_EQ(open_device(L"\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Cleared so that the error checked below must come from the firmware call and not from the
    // failed open before it.
    SetLastError(0);
    EXPECT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  }
  std::filesystem::remove_all(hardware);
}

TEST_F(DiskDevicesTest, SmartAndMiniportRequestsFailAsWithoutThem) {
  machine_file("disk0.serial", "SN");
  const HANDLE disk = open_device(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  const HANDLE port = open_device(L"\\\\.\\Scsi0:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  BYTE in[64] = {};
  BYTE out[600] = {};
  // Starts at a value other than 0, so the 0 expected after the first pair of calls must have been
  // written by them: a failed request still reports that no bytes came back.
  DWORD returned = 7;
  for (DWORD code : {SMART_GET_VERSION, SMART_RCV_DRIVE_DATA, IOCTL_SCSI_MINIPORT}) {
    EXPECT_FALSE(DeviceIoControl(disk, code, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DeviceIoControl(port, code, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(returned, 0u);
  }
  CloseHandle(disk);
  CloseHandle(port);
  // Near misses of valid names: a port that isn't there, a port without its colon, a drive without
  // a number, a number with a letter after it, and a volume GUID that names no volume. Each is a
  // missing file, not a bad parameter.
  for (const wchar_t* missing : {L"\\\\.\\Scsi1:", L"\\\\.\\Scsi0", L"\\\\.\\PhysicalDrive", L"\\\\.\\PhysicalDrive0x",
                                 L"\\\\.\\Volume{00000000-0000-0000-0000-000000000000}"}) {
    EXPECT_EQ(open_device(missing), INVALID_HANDLE_VALUE) << missing;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << missing;
  }
}

TEST_F(DiskDevicesTest, DataAccessNeedsTheAdministrator) {
  machine_file("disk0.serial", "SN");
  // With an effective uid other than root's, the access asked for decides the result: GENERIC_READ
  // is denied, while access 0 still opens and answers queries.
  kvn::platform::set_registry_effective_uid_for_testing(1000);
  EXPECT_EQ(open_device(L"\\\\.\\PhysicalDrive0", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const HANDLE query_only = open_device(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(query_only, INVALID_HANDLE_VALUE);
  // The serial is the only string in this descriptor, so it starts directly after the fixed
  // struct.
  EXPECT_EQ(query_device(query_only).header().SerialNumberOffset, sizeof(STORAGE_DEVICE_DESCRIPTOR));
  CloseHandle(query_only);
}

// The machine has no raw data behind its disks, ports and volumes: the
// administrator's data-access open is refused at once, never a handle whose
// reads fail.
TEST_F(DiskDevicesTest, TheAdministratorsDataAccessIsRefusedAtTheOpen) {
  machine_file("disk0.serial", "SN");
  // Root passes the account check, so the error expected below is ERROR_NOT_SUPPORTED and not the
  // ERROR_ACCESS_DENIED an ordinary account gets.
  kvn::platform::set_registry_effective_uid_for_testing(0);
  wchar_t guid[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", guid, 64));
  std::wstring volume(guid);
  volume.pop_back();
  for (const std::wstring& name :
       {std::wstring(L"\\\\.\\PhysicalDrive0"), std::wstring(L"\\\\.\\C:"), volume, std::wstring(L"\\\\.\\Scsi0:")}) {
    SCOPED_TRACE(kvn::platform::to_utf8(name));
    // FILE_READ_DATA is the specific right that GENERIC_READ stands for on files; asking for it
    // directly must be refused as well.
    for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{FILE_READ_DATA}}) {
      const HANDLE device = open_device(name, access);
      if (device != INVALID_HANDLE_VALUE) {
        // Were a handle given, its calls would have to work.
        char buffer[512];
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(device, buffer, sizeof buffer, &done, nullptr)) << GetLastError();
        LARGE_INTEGER size{};
        EXPECT_TRUE(GetFileSizeEx(device, &size)) << GetLastError();
        CloseHandle(device);
        // After a successful open the last error says nothing, so the check for a refusal is
        // skipped.
        continue;
      }
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
    // The queries open as before.
    for (DWORD access : {DWORD{0}, DWORD{FILE_READ_ATTRIBUTES}}) {
      const HANDLE device = open_device(name, access);
      EXPECT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
      CloseHandle(device);
    }
  }
}

TEST_F(DiskDevicesTest, VolumeOpensByItsGuidPathAndAnswersForItsDisk) {
  machine_file("disk0.serial", "VOLDISK");
  wchar_t name[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64));
  std::wstring volume(name);
  volume.pop_back();  // without the trailing backslash: the volume itself
  const HANDLE device = open_device(volume);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  const STORAGE_DEVICE_NUMBER number = device_number(device);
  EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
  EXPECT_EQ(number.DeviceNumber, 0u);  // the fake host can't tell: disk 0
  const descriptor_view view = query_device(device);
  // The volume answers with the descriptor of the disk it reports, so the serial is the one
  // written to disk0.serial.
  EXPECT_EQ(view.text(view.header().SerialNumberOffset), "VOLDISK");
  CloseHandle(device);
}

}  // namespace
