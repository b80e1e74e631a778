// regtool's value commands: listing the values of a key (or one value) as text,
// and setting a value from a type name and a text form of its data.
#pragma once

#include <string>
#include <string_view>

#include "tools/regtool/reg_file.h"

namespace kvn::regtool {

// Lines of the form "    <name>    <REG_TYPE>    <data>" after a line with the
// key's name; the default value's name is "(Default)". With a name, only that value.
result query_values(std::wstring_view full_key_name, const std::wstring* value_name, std::wstring& text);

// Sets a value, creating the key. Types: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (items
// separated by the two characters \0), REG_DWORD and REG_QWORD (decimal or 0x
// hexadecimal), REG_BINARY (hexadecimal digits), REG_NONE (no data: the program
// takes DATA for every other type, "" for an empty one). "@" names the default value.
result set_value(std::wstring_view full_key_name, std::wstring_view value_name, std::wstring_view type_name,
                 std::wstring_view data);

}  // namespace kvn::regtool
