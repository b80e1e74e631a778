#include "platform/system/firmware_table.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/system/hardware_facts.h"

namespace kvn::platform {
namespace {

constexpr std::size_t kMaxTable = 16 * 1024 * 1024;

// The host's table with its version from the entry point (2.x "_SM_" or 3.x "_SM3_").
// Root on another account's machine uses it only where the owner could read it (the
// hardware identity goes into what it sends where the owner's values say); otherwise
// the machine's own, as on a host without one.
std::optional<std::string> host_smbios() {
  const host_facts_as_owner as_owner;
  if (as_owner.refused()) return std::nullopt;
  auto table = read_small_file(host_facts_path("/sys/firmware/dmi/tables/DMI"), kMaxTable);
  if (!table || table->empty()) return std::nullopt;
  auto entry = read_small_file(host_facts_path("/sys/firmware/dmi/tables/smbios_entry_point"), 4096);
  if (!entry) return std::nullopt;
  RawSMBIOSDataHeader header{};
  if (entry->size() >= 10 && entry->compare(0, 5, "_SM3_") == 0) {
    header.SMBIOSMajorVersion = static_cast<BYTE>((*entry)[7]);
    header.SMBIOSMinorVersion = static_cast<BYTE>((*entry)[8]);
    header.DmiRevision = static_cast<BYTE>((*entry)[9]);
  } else if (entry->size() >= 8 && entry->compare(0, 4, "_SM_") == 0) {
    header.SMBIOSMajorVersion = static_cast<BYTE>((*entry)[6]);
    header.SMBIOSMinorVersion = static_cast<BYTE>((*entry)[7]);
  } else {
    return std::nullopt;
  }
  header.Length = static_cast<DWORD>(table->size());
  std::string raw(sizeof header, '\0');
  std::memcpy(raw.data(), &header, sizeof header);
  return raw + *table;
}

// The machine's own table: a header whose length fits the file; what follows the
// stated length is not part of the table.
std::optional<std::string> machine_smbios() {
  auto raw = read_machine_hardware_file("smbios", kMaxTable);
  if (!raw || raw->size() < sizeof(RawSMBIOSDataHeader)) return std::nullopt;
  RawSMBIOSDataHeader header{};
  std::memcpy(&header, raw->data(), sizeof header);
  if (header.Length > raw->size() - sizeof header) return std::nullopt;
  raw->resize(sizeof header + header.Length);
  return raw;
}

}  // namespace
}  // namespace kvn::platform

UINT GetSystemFirmwareTable(DWORD provider, DWORD, PVOID buffer, DWORD size) try {
  using namespace kvn::platform;
  if (provider != RSMB_PROVIDER) return fail_with(ERROR_INVALID_FUNCTION, 0u);
  auto table = host_smbios();
  if (!table) table = machine_smbios();
  if (!table) return fail_with(ERROR_NOT_FOUND, 0u);
  const auto needed = static_cast<UINT>(table->size());
  if (buffer == nullptr || size < needed) return fail_with(ERROR_INSUFFICIENT_BUFFER, needed);
  std::memcpy(buffer, table->data(), needed);
  return needed;
} catch (const kvn::platform::machine_unusable& unusable) {
  // The machine's own table is in its folder: an account the machine refuses reads none.
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), 0u);
}
