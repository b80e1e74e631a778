/*
 * Gives read access to a file's bytes through a mapping, and turns off WOW64 file redirection for
 * the life of an object. A mapping is used in order: create, then map_view, then pointer_at, which
 * checks each request against the current view. One view exists at a time, so mapping another or
 * closing ends the pointers handed out before.
 */
#include "framework/system/file_mapping.h"

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/loader/module.h"
#include "platform/system/file_mapping.h"
#include "platform/system/memory.h"

namespace kvn::files {
namespace {

// A view may not ask for more than its mapping allows, so the access follows from the page
// protection. create sets PAGE_READONLY, which gives FILE_MAP_READ.
DWORD view_access(DWORD protection) {
  switch (protection) {
    case PAGE_READONLY: return FILE_MAP_READ;
    case PAGE_READWRITE: return FILE_MAP_READ | FILE_MAP_WRITE;
    case PAGE_WRITECOPY: return FILE_MAP_COPY;
    case PAGE_EXECUTE_READ: return FILE_MAP_EXECUTE | FILE_MAP_READ;
    case PAGE_EXECUTE_READWRITE: return FILE_MAP_EXECUTE | FILE_MAP_READ | FILE_MAP_WRITE;
    case PAGE_EXECUTE_WRITECOPY: return FILE_MAP_EXECUTE | FILE_MAP_COPY;
    default: return 0;
  }
}

}  // namespace

void file_mapping::create(HANDLE file) {
  const std::int64_t size = get_handle_file_size(file);
  // Windows cannot map an empty file, so none is attempted, yet the object still counts as
  // initialized and map_view then returns 0.
  if (size > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32),
                                        static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr)
      throw exceptions::error(static_cast<int>(GetLastError()), "Unable to create file mapping!");
    // The old view and mapping go only after the new mapping exists, so a failure above leaves
    // them usable.
    unmap_view();
    if (mapping_ != nullptr) CloseHandle(mapping_);
    mapping_ = mapping;
  }
  file_size_ = size;
  protection_ = PAGE_READONLY;
  initialized_ = true;
}

std::int64_t file_mapping::map_view(std::int64_t offset, std::int64_t size) {
  if (!initialized_) throw exceptions::error(-1, "Unable to map a view of uninitialized mapping!");
  if (offset < 0 || size < 0 || offset > file_size_)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED), "Unable to map a view outside of the file mapping!");
  const std::int64_t rest = file_size_ - offset;
  // A size of 0, or one past the end, means "up to the end": in a file of 100000 bytes, offset
  // 65536 and size 50000 map 34464. The offset must be a multiple of the system's allocation
  // granularity, or MapViewOfFile fails.
  const std::int64_t length = size != 0 && size <= rest ? size : rest;
  unmap_view();
  // MapViewOfFile would take length 0 as "everything", so an empty view is only marked valid, with
  // a null pointer behind it.
  if (length == 0) {
    view_valid_ = true;
    return 0;
  }
  void* view = MapViewOfFile(mapping_, view_access(protection_), static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32),
                             static_cast<DWORD>(offset), static_cast<SIZE_T>(length));
  if (view == nullptr) throw exceptions::error(static_cast<int>(GetLastError()), "Unable to create mapping view!");
  view_ = static_cast<const std::uint8_t*>(view);
  view_size_ = length;
  view_valid_ = true;
  return length;
}

const std::uint8_t* file_mapping::pointer_at(std::int64_t offset, std::int64_t size) const {
  if (!view_valid_) throw exceptions::error(-1, "Unable to retrieve pointer of the unmapped view!");
  // `offset` counts from the start of the view, not the file. Subtracting avoids the overflow that
  // offset + size could have: in a view of 100, offset 90 allows 10 bytes but not 11.
  if (offset < 0 || size < 0 || offset > view_size_ || view_size_ - offset < size)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED), "Unable to read outside of the mapped view!");
  return view_ + offset;
}

void file_mapping::unmap_view() noexcept {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  view_ = nullptr;
  view_size_ = 0;
  view_valid_ = false;
}

// Each handle is reset after closing, so a repeated call does nothing.
void file_mapping::close() noexcept {
  unmap_view();
  file_size_ = 0;
  protection_ = 0;
  initialized_ = false;
  if (mapping_ != nullptr) CloseHandle(mapping_);
  mapping_ = nullptr;
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

fs_redirection_auto::fs_redirection_auto() {
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    disable_ = reinterpret_cast<disable_fn>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
    revert_ = reinterpret_cast<revert_fn>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  }
  // A 64-bit process sees no redirection: the switch stays off.
  if (switch_ && disable_ != nullptr && revert_ != nullptr) switched_off_ = disable_(&old_value_) != FALSE;
}

fs_redirection_auto::~fs_redirection_auto() {
  // Redirection is a per-thread setting, so the object must be destroyed on the thread that
  // created it. switched_off_ is set only when both functions were found, so revert_ is not null
  // here.
  if (switch_ && switched_off_ && revert_(old_value_)) switched_off_ = false;
}

}  // namespace kvn::files
