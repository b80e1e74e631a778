// A read-only mapping of an open file with one movable view.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::files {

class file_mapping {
 public:
  file_mapping() = default;
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;
  ~file_mapping() { close(); }

  // Maps the caller's open file (not owned) read-only; an empty file gets no
  // mapping object. Throws kvn::exceptions::error "Unable to create file mapping!"
  // or the size query's error.
  void create(HANDLE file);
  // Replaces the view with one of `size` bytes at `offset` (0 or past the end:
  // the rest of the file); returns the bytes mapped (0 for an empty view).
  // Throws kvn::exceptions::error: -1 when not created, 5 outside the file, the
  // system code with "Unable to create mapping view!".
  std::int64_t map_view(std::int64_t offset, std::int64_t size);
  // The view's base plus `offset`; throws -1 without a view, 5 when fewer than
  // `size` bytes follow.
  const std::uint8_t* pointer_at(std::int64_t offset, std::int64_t size) const;
  void unmap_view() noexcept;
  void close() noexcept;

  std::int64_t file_size() const noexcept { return file_size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;  // owned; INVALID_HANDLE_VALUE for a caller's file
  bool initialized_ = false;
  HANDLE mapping_ = nullptr;
  std::int64_t file_size_ = 0;
  DWORD protection_ = 0;
  bool view_valid_ = false;
  const std::uint8_t* view_ = nullptr;
  std::int64_t view_size_ = 0;
};

// Switches off WOW64 file-system redirection for a scope where it applies;
// a 64-bit process has none, so here it only looks the functions up.
class fs_redirection {
 public:
  virtual ~fs_redirection() = default;
};

class fs_redirection_auto : public fs_redirection {
 public:
  fs_redirection_auto();
  ~fs_redirection_auto() override;
  fs_redirection_auto(const fs_redirection_auto&) = delete;
  fs_redirection_auto& operator=(const fs_redirection_auto&) = delete;

 private:
  using disable_fn = BOOL (*)(PVOID*);
  using revert_fn = BOOL (*)(PVOID);
  bool switch_ = false;
  bool switched_off_ = false;
  PVOID old_value_ = nullptr;
  disable_fn disable_ = nullptr;
  revert_fn revert_ = nullptr;
};

}  // namespace kvn::files
