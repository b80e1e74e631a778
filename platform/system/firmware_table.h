// System firmware tables: the SMBIOS table ('RSMB' provider) in the RawSMBIOSData
// form (8-byte header, then the structures).
// The table comes from the host (/sys/firmware/dmi/tables/DMI with its entry
// point for the version) when readable, else from the machine's hardware file
// "smbios" (platform/system/hardware_facts.h), which holds the whole
// RawSMBIOSData form.
// Differences from Windows: 'RSMB' is the only provider ('ACPI' and 'FIRM' fail
// with ERROR_INVALID_FUNCTION); a machine without any table fails with
// ERROR_NOT_FOUND.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD RSMB_PROVIDER = 0x52534D42;  // 'RSMB'

// The header Windows puts before the SMBIOS structures.
struct RawSMBIOSDataHeader {
  BYTE Used20CallingMethod;
  BYTE SMBIOSMajorVersion;
  BYTE SMBIOSMinorVersion;
  BYTE DmiRevision;
  DWORD Length;  // bytes of structures that follow
};
static_assert(sizeof(RawSMBIOSDataHeader) == 8);

// Copies the table into `buffer` and returns its size. When `size` is too small
// (or `buffer` is null) nothing is copied and the size needed is returned with
// ERROR_INSUFFICIENT_BUFFER; 0 with the last error on failure.
UINT GetSystemFirmwareTable(DWORD provider, DWORD table_id, PVOID buffer, DWORD size);
