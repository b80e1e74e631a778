// Mapped views of files with a process-wide registry that remembers the mapping of
// each view, so that a view can be moved, duplicated or released by its address.
// Mappings get the default security of the process.
#pragma once

#include <cstdint>

#include "framework/root/handle_record.h"
#include "platform/base/win_types.h"

namespace kvn::root {

// Mapping access flags.
inline constexpr std::uint32_t map_read = 0x1;
inline constexpr std::uint32_t map_copy = 0x2;
inline constexpr std::uint32_t map_read_write = 0x4;
inline constexpr std::uint32_t map_execute = 0x8;
inline constexpr std::uint32_t map_close_mapping = 0x10;
inline constexpr std::uint32_t map_size_is_maximum = 0x40;
inline constexpr std::uint32_t map_image = 0x80;

// The mapping a view belongs to when the caller keeps it itself.
struct view_record {
  std::uint64_t maximum_size = 0;
  HANDLE mapping = nullptr;
  std::uint8_t not_owned = 0;  // the mapping handle is never closed
};

// Maps `size` bytes at `offset` of the record's file (a pagefile-backed mapping
// when `record` is null or its handle invalid). 87 for flags 0 or no `view`.
DWORD map_file(handle_record* record, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
               view_record** out_record);
// Maps the view's mapping again at `offset`; the old view is released unless kept.
// 87 when the view is not registered and no record is given, or for flag 0x10.
DWORD remap_view(void* old_view, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
                 bool keep_old, view_record** record);
// Releases a view (and its record); 87 for an address that was never mapped.
DWORD unmap_view(void* view, void* reserved, view_record** record);
// The section the file-system filter proxy gives for a handle it opened, or null.
view_record* request_proxy_section(handle_record* record);

// The registries live with the NT function table (created at its start, freed at its stop).
bool view_registries_create();
void view_registries_free();

}  // namespace kvn::root
