// The SMBIOS firmware table from the host or from the machine's own file.
#include "platform/system/firmware_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_facts_support.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"

namespace {

using kvn::platform::testing::fake_host;
using FirmwareTableTest = fake_host;

// Builds the eight bytes before the structures: version at offsets 1 and 2, length at 4 to 7.
// Offsets 0 and 3 stay zero, and the length counts the structures without these eight bytes.
std::string raw_header(BYTE major, BYTE minor, DWORD length) {
  std::string header(8, '\0');
  header[1] = static_cast<char>(major);
  header[2] = static_cast<char>(minor);
  std::memcpy(header.data() + 4, &length, 4);
  return header;
}

// Asks for the size first, then reads; a call that fails outright gives an empty string. A buffer
// one byte short must return the full size needed, not a count of bytes copied.
std::string read_table() {
  SetLastError(0);
  const UINT size = GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0);
  if (size == 0) return {};
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::string table(size, '\0');
  EXPECT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER, 0, table.data(), size - 1), size);  // still too small
  EXPECT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER, 0, table.data(), size), size);
  return table;
}

TEST_F(FirmwareTableTest, MachineFileServesWhenTheHostHasNone) {
  // The explicit count keeps the zero bytes, at which a plain literal would end.
  const std::string structures("\x7F\x04\x00\x00\x00\x00", 6);
  // Bytes after the stated length are not part of the table.
  machine_file("smbios", raw_header(3, 2, 6) + structures + "junk");
  // 8 header bytes plus the stated 6 make 14, so `junk` is cut off.
  EXPECT_EQ(read_table(), raw_header(3, 2, 6) + structures);
}

TEST_F(FirmwareTableTest, HostTableGetsItsVersionFromTheEntryPoint) {
  // Both sources exist here, and the 2.0 of this file must not show up in the result.
  machine_file("smbios", raw_header(2, 0, 0));
  const std::string structures("\x01\x04\x01\x00\x00\x00\x7F\x04\x02\x00\x00\x00", 12);
  host_file("/sys/firmware/dmi/tables/DMI", structures);
  host_file("/sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM3_\x18\x18\x03\x05\x04\x01", 11));
  // The length 12 is the size of the host's structures, while 3 and 5 come from offsets 7 and 8 of
  // the entry point.
  std::string expected = raw_header(3, 5, 12) + structures;
  expected[3] = 4;  // the DMI revision
  EXPECT_EQ(read_table(), expected);

  // This shorter form has its version at offsets 6 and 7 and gives no revision, so byte 3 stays
  // zero. The second read must pick up the replaced file.
  host_file("/sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM_\x1F\x1F\x02\x08", 8));
  EXPECT_EQ(read_table(), raw_header(2, 8, 12) + structures);
}

TEST_F(FirmwareTableTest, FailsWithoutAnyTableOrProvider) {
  EXPECT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  machine_file("smbios", raw_header(3, 0, 100) + "short");  // the length claims more than the file holds
  EXPECT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // An unknown provider has its own error, distinct from a missing table.
  EXPECT_EQ(GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(FirmwareTableTest, Kernel32ExportsIt) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  // The export must resolve to the very function the other tests call directly.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemFirmwareTable")),
            reinterpret_cast<void*>(&GetSystemFirmwareTable));
}

}  // namespace
