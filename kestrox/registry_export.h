// The export of the product's settings stores from the registry as INI documents,
// for products that keep their settings in the registry instead of INI files.
#pragma once

#include <string>

#include "framework/system/ini_file.h"

namespace kvn::kestrox {

class Payload;

// Name of the installation part that marks the product's core.
inline constexpr const wchar_t* core_part_name = L"Core";

// Whether the product keeps its settings in the registry: the process-storage entry
// "kvn::settings_av::UseRegistry" when a module set it, else the DWORD "UseRegistry"
// of the properties key. When that value is missing on a product older than 20.7
// whose core part is installed: false; otherwise the value 1 is written and the
// answer is whether that write succeeded.
bool UsesRegistrySettings();
// Appends one settings-registry export per store (sub-key of the properties key) to
// the payload's contents, named "<store>.ini" under the brand's short product name.
void ExportRegistrySettings(Payload& payload);
// The INI document (UTF-16 LE) of one store: its sub-keys as sections, nested
// sub-keys as nested sections, their values as text. Empty for a missing store.
kvn::ini::ini_file ExportStore(const std::wstring& store);

}  // namespace kvn::kestrox
