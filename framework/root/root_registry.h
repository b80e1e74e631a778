// Registry access of the root library by hive name.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn::root {

// Opens (or, with `created`, creates) `subkey` under `hive` when given, else under
// the hive named exactly "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",
// "HKEY_CLASSES_ROOT" or "HKEY_USERS". 87 for any other name, a missing subkey or
// key out; otherwise the registry's code.
DWORD open_registry_key(const wchar_t* hive_name, const wchar_t* subkey, REGSAM access, HKEY* key, HKEY hive,
                        bool* created);
// Reads a string value without its trailing zero characters. 87 for a missing key or
// value name, 8 when memory runs out.
DWORD read_registry_string(HKEY key, const wchar_t* value_name, std::wstring& out);

}  // namespace kvn::root
