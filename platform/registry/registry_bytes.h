// The stored form of registry values, for tools and tests: the data exactly as
// the store keeps it, with the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_LINK) in UTF-16LE, 2 bytes per unit, rather than the in-process WCHAR form
// of the W functions. Access rules and errors are those of the W functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

struct registry_stored_value {
  std::wstring name;
  DWORD type = 0;
  std::string bytes;
};

// Reads one value; ERROR_FILE_NOT_FOUND when it does not exist.
LONG registry_query_stored_value(HKEY key, std::wstring_view name, registry_stored_value& out);
// Reads every value of the key, in enumeration order.
LONG registry_enum_stored_values(HKEY key, std::vector<registry_stored_value>& out);
// Writes a value from its stored bytes.
LONG registry_set_stored_value(HKEY key, std::wstring_view name, DWORD type, std::string_view bytes);

}  // namespace kvn::platform
