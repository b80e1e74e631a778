// The machine's hardware identifier: MD5 over two MD5 digests, A over the system
// disk's serial number chosen by majority among four ways of reading it, B over the
// serial numbers, asset tags and part numbers of the firmware's SMBIOS table and its
// system UUID and processor id. Computed once per process and kept, or computed
// again at each call while no serial number at all is found.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::systools {

// The SMBIOS side of the identifier; texts are the firmware's bytes trimmed of
// white space at both ends.
struct HardwareSerials {
  DWORD read_status = 0;  // Windows code of the table read, 0 when it was read
  std::string SystemInformationSN;
  BYTE SystemUUID[16] = {};
  std::string BoardInformationSN;
  std::string BoardInformationTAG;
  std::string EnclosureInformatonSN;
  std::string EnclosureInformatonTAG;
  BYTE ProcessorID[8] = {};
  std::string ProcessorSN;
  std::string ProcessorTAG;
  std::string MemoryPN;
  std::string MemorySN;
  std::string MemoryTAG;
  std::string BatterySN;
  std::string PowerSupplyPN;
  std::string PowerSupplySN;
  std::string PowerSupplyTAG;
};

// The system disk's serial number read four ways, and the one chosen.
struct DiskSerials {
  std::string DiskSN1;
  std::string DiskSN2;
  std::string DiskSN3;
  std::string DiskSN4;
  std::string DiskMajoritySN;
};

// Writes the 16-byte identifier to `id` and the partial digests A then B (32
// bytes) to `pair`; either may be null. Returns 0; never fails.
DWORD GetHardwareId(BYTE* id, BYTE* pair);

// The pair of partial digests as the installation information keeps it: 64
// upper-case hexadecimal digits, each byte's high half first.
std::wstring hardware_id_text();

// The disk number of the volume that holds the system folder; 0 when it can't be
// found.
DWORD get_system_disk_number();

// The serial that most of the four non-empty serials equal (the earliest of equal
// counts), passed through the thread's ANSI code page; empty when all are empty.
std::string pick_majority_serial(const DiskSerials& serials);

// The four ways of reading disk n's serial number: 0 with the trimmed serial, or
// the Windows code with `serial` empty.
DWORD read_disk_serial_storage_property(DWORD n, std::string& serial);
DWORD read_disk_serial_smart(DWORD n, std::string& serial);
DWORD read_disk_serial_smart_plain(DWORD n, std::string& serial);
DWORD read_disk_serial_scsi(DWORD n, std::string& serial);

// A storage serial as systems before Windows 8 report it (hex digit pairs or
// plain text, byte pairs swapped), decoded and trimmed.
std::string decode_disk_serial(const char* text);

// The SMBIOS fields from the firmware's table (GetSystemFirmwareTable 'RSMB').
HardwareSerials read_smbios_serials();
// The same from a RawSMBIOSData block (header and table) of `size` bytes.
HardwareSerials parse_smbios_serials(const BYTE* raw, std::size_t size);

}  // namespace kvn::systools
