// The root library's path functions: the root parser, names that carry the
// brand's identifier prefix, full and current paths, directory creation,
// environment variables. Results are Win32 codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::root {

// Flags of path_root_info.
inline constexpr std::uint32_t root_unc = 0x1;
inline constexpr std::uint32_t root_two_separators = 0x2;
inline constexpr std::uint32_t root_text_follows = 0x4;
inline constexpr std::uint32_t root_share = 0x8;
inline constexpr std::uint32_t root_separators_follow = 0x10;
inline constexpr std::uint32_t root_drive = 0x100;
inline constexpr std::uint32_t root_win32_prefix = 0x200;   // "\\?\"
inline constexpr std::uint32_t root_device_prefix = 0x400;  // "\\.\"
inline constexpr std::uint32_t root_unc_long = 0x800;       // "\\?\UNC\"
inline constexpr std::uint32_t root_volume_guid = 0x1000;
inline constexpr std::uint32_t root_device = 0x4000;

struct path_root_info {
  std::int32_t drive_index = 0;
  std::int32_t prefix_length = 0;
  std::int32_t root_end = 0;
  std::uint32_t flags = 0;
};

// Where the root of `path` ends. Returns 0, 160 for a null path, 123 for an empty one.
DWORD parse_path_root(const wchar_t* path, void* reserved, path_root_info* info);

// `name` with its maker prefix "kvn" replaced by `prefix` (a "\\.\" or "\\?\" lead
// is kept). The output is always terminated, cut to `output_size` characters.
wchar_t* compose_prefixed_name(const wchar_t* prefix, wchar_t* output, std::size_t output_size,
                               const wchar_t* name);

// The full form of `path`: unchanged when it begins with "\\" or "X:\". On failure
// the output is the input and the error is returned.
DWORD get_full_path(const wchar_t* path, std::wstring& out);

// Creates a directory; 183 when it existed.
DWORD create_directory(const wchar_t* path, SECURITY_ATTRIBUTES* security);

DWORD get_current_directory(std::wstring& out);

// 87 for an empty name, 203 when the variable is not set.
DWORD get_environment(const wchar_t* name, std::wstring& out);

}  // namespace kvn::root
