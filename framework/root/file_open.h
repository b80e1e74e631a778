// Opening files: open flags turned into a native NtCreateFile call or a Win32
// CreateFileW call, opening through the self-protection device when another process
// holds the file, the existence check and attributes. A path string always names a
// path; an already open handle is adopted through open_handle.
#pragma once

#include <cstdint>

#include "framework/root/handle_record.h"
#include "platform/base/win_types.h"

namespace kvn::root {

// Open flags.
inline constexpr std::uint32_t open_read = 0x1;
inline constexpr std::uint32_t open_write = 0x2;
inline constexpr std::uint32_t open_write_attributes_if_allowed = 0x4;
inline constexpr std::uint32_t open_create = 0x8;
inline constexpr std::uint32_t open_share_read = 0x10;
inline constexpr std::uint32_t open_share_write = 0x20;
inline constexpr std::uint32_t open_share_delete = 0x40;
inline constexpr std::uint32_t open_append_data = 0x80;
inline constexpr std::uint32_t open_execute = 0x100;
inline constexpr std::uint32_t open_delete = 0x200;
inline constexpr std::uint32_t open_read_attributes = 0x400;
inline constexpr std::uint32_t open_write_attributes_access = 0x800;
inline constexpr std::uint32_t open_native_wait_oplock = 0x4000;
inline constexpr std::uint32_t open_native = 0x8000;
inline constexpr std::uint32_t open_asynchronous = 0x10000;
inline constexpr std::uint32_t open_no_seek_to_end = 0x20000;
inline constexpr std::uint32_t open_reparse_point = 0x40000;
inline constexpr std::uint32_t open_device_fallback = 0x80000;
inline constexpr std::uint32_t open_native_only_features = 0x600000;
inline constexpr std::uint32_t open_hint_mask = 0x7000000;
inline constexpr std::uint32_t open_directory = 0x8000000;
inline constexpr std::uint32_t open_backup_intent = 0x10000000;
inline constexpr std::uint32_t open_if_missing = 0x20000000;
inline constexpr std::uint32_t open_append = 0x40000000;
inline constexpr std::uint32_t open_delete_on_close = 0x80000000;

// Opens `path` with the open flags. 87 for a missing path or out or an empty path,
// 8 when the record can't be allocated, 120 for native-only features without the
// native call; otherwise the system's code. The record is freed on failure.
DWORD open_file(const wchar_t* path, std::uint32_t flags, handle_record** out);
// Adopts a handle the process already holds: a borrowed record (never closed by the
// library) positioned at 0. 87 for an invalid handle or a missing out.
DWORD open_handle(HANDLE handle, handle_record** out);
// Closes the handle unless borrowed and frees the record.
void close_file(handle_record* record);

// check_file flags.
inline constexpr std::uint32_t check_directory_is_absent = 0x1;
inline constexpr std::uint32_t check_readable = 0x2;
inline constexpr std::uint32_t check_readable_backup = 0x4;

// 1 a regular file, -1 a directory, 0 absent, -2 present but not readable.
int check_file(const wchar_t* path, std::uint32_t flags);
// The same for an open handle: 1, or -2 when the asked read fails.
int check_handle(HANDLE handle, std::uint32_t flags);

// The attributes, or -1 in `attributes` on failure (the error is returned).
DWORD get_attributes(const wchar_t* path, DWORD* attributes);
DWORD get_handle_attributes(HANDLE handle, DWORD* attributes);

}  // namespace kvn::root
