// Internals of the INI accessor shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log/log_location.h"
#include "platform/base/win_types.h"

namespace kvn::settings_accessor::detail {

// The location of the accessor's log calls (module tag "ini_access").
inline log::Location where(int line) noexcept { return log::make_location("ini_access", "C83FCFC2", line); }

// "a/b" -> "a.b": the model's nested-section name.
std::wstring dotted_section(std::wstring_view section);
// "a.b" -> "a/b": the section name of change records.
std::wstring slashed_section(std::wstring_view section);

// Writes `bytes` over an open file that holds `previous` and cuts the file after
// them. The part beyond the old end is written first, so a full disk is found
// before the old content is touched; any failure puts `previous` back. 0, or
// the Windows code of the failure (ERROR_DISK_FULL for a write that stopped short).
DWORD write_over(HANDLE file, const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& previous);

}  // namespace kvn::settings_accessor::detail
