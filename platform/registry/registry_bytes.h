// The stored form of registry values, for tools and tests: the data exactly as
// the store keeps it, with the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_LINK) in UTF-16LE, 2 bytes per unit, rather than the in-process WCHAR form
// of the W functions. Access rules and errors are those of the W functions.
#pragma once

#include <cstddef>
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

// One change of a batch, named by a predefined root key and a sub-key path in the
// 64-bit view, with the rights and limits of the single calls.
struct registry_change {
  enum class action {
    create_key,    // RegCreateKeyExW: a non-volatile key and its missing parents
    delete_tree,   // RegDeleteTreeW with a sub-key; a missing key is no error
    set_value,     // a value from its stored bytes; the key must exist
    delete_value,  // RegDeleteValueW; a missing key or value is no error
  };
  action what = action::create_key;
  HKEY root = nullptr;
  std::wstring sub_key;
  std::wstring name;  // set_value, delete_value
  DWORD type = 0;     // set_value
  std::string bytes;  // set_value
};

// Applies the changes in order in one store update: all of them, or none when
// one fails. Returns that change's status with its index in `failed` (the
// number of changes when the store itself could not be updated or all went well).
LONG registry_apply_changes(const std::vector<registry_change>& changes, std::size_t& failed);

}  // namespace kvn::platform
