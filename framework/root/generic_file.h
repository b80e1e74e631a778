// The root library's file object: a byte stream with a 64-bit position and size,
// served through a window of memory: a plain memory buffer (memory mode), the whole
// file in one heap block, an aligned heap window refilled from the file, or a mapped
// view. An object can also be a view onto a range of another object (a chained view)
// or onto bytes delivered by a reader callback. Every operation leaves its Win32 code
// in `last_error` (0 after success).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/root/handle_record.h"
#include "framework/root/mapped_views.h"

namespace kvn::root {

// Window sizes shared by every file object; set when the root library starts from
// the system's allocation granularity.
struct window_settings {
  std::uint64_t unit = 65536;
  std::uint64_t mask = ~std::uint64_t{0xFFFF};
  std::uint64_t default_capacity = 65536ull * 6000;
  std::uint64_t reduced_capacity = 2 * 65536ull;
};
window_settings& file_window_settings();
void set_file_window_settings(std::uint32_t granularity);

// Called after every read: returns the count that the read reports.
using read_filter_fn = std::uint64_t (*)(const void* data, std::uint64_t bytes_read, std::uint64_t bytes_asked,
                                         std::uint64_t position, std::uint32_t error, void* context);
// Delivers bytes at `offset` instead of the file; returns the count delivered.
using reader_fn = std::uint64_t (*)(void* buffer, std::uint64_t offset, std::uint64_t count, std::uint32_t* error,
                                    void* context);

// Pages of a file kept between heap-window refills.
struct page_cache {
  struct page {
    std::uint8_t* memory = nullptr;
    std::uint64_t last_use = 0;
    std::uint64_t uses = 0;
  };
  std::uint64_t page_size = 65536;
  bool use_slot_table = false;
  std::vector<page> slots;                   // indexed by page number
  std::map<std::uint64_t, page> by_offset;   // keyed by file offset
  std::uint64_t pages_held = 0;
  std::uint64_t byte_limit = 0;
  std::uint64_t clock = 0;
  bool keep_pages = true;

  ~page_cache();
  page* find(std::uint64_t offset);
  // Stores a copy of one page read from the file.
  void store(std::uint64_t offset, const std::uint8_t* data);
  // Frees a quarter of the pages, least used first, unless memory is plentiful.
  void trim();
};

inline constexpr std::uint8_t buffer_mode_heap = 1;
inline constexpr std::uint8_t buffer_mode_whole = 4;

// SyncWithParent flags.
inline constexpr std::uint32_t sync_seek_parent = 0x1;
inline constexpr std::uint32_t sync_seek_strict = 0x2;
inline constexpr std::uint32_t sync_position = 0x10;
inline constexpr std::uint32_t sync_window = 0x20;
inline constexpr std::uint32_t sync_error = 0x40;
inline constexpr std::uint32_t sync_map_state = 0x80;
inline constexpr std::uint32_t sync_reader_ok = 0x100;
inline constexpr std::uint32_t sync_reader_in_range = 0x200;

class CGenericFile {
 public:
  CGenericFile();
  virtual ~CGenericFile();
  CGenericFile(const CGenericFile&) = delete;
  CGenericFile& operator=(const CGenericFile&) = delete;

  // Memory mode with a 65536-byte buffer; 0, or 8 when it can't be allocated.
  std::uint32_t Init();
  bool Seek(std::int64_t position);
  bool SeekStrict(std::int64_t position);
  bool Read(void* buffer, std::uint64_t* count);
  // A count of 0 takes nothing and succeeds, with or without a buffer, in every mode.
  bool Write(const void* buffer, std::uint64_t* count);
  // Four single-byte writes, least significant byte first.
  bool WriteUInt32LE(std::uint32_t value);
  bool MapWindow(std::int64_t position);
  bool UnmapWindow();
  std::uint32_t FillBuffer(std::uint64_t position);
  std::uint32_t SyncWithParent(std::uint32_t flags);
  // Releases everything the object holds; 0, or the code of a failed deletion
  // (delete_on_close), which is also left in last_error.
  std::uint32_t Close(std::uint32_t flags = 0);

  std::wstring name;
  void* extra = nullptr;  // owned, freed with free()
  std::int8_t write_through = 0;
  bool memory_mode = false;
  bool keep_resources = false;
  bool borrowed_handle = false;
  std::uint8_t buffer_mode = 0;
  std::uint8_t writable = 0;
  std::uint8_t delete_on_close = 0;
  std::uint64_t position = 0;
  std::uint64_t window_start = 0;
  std::uint64_t size = 0;
  handle_record* handle = nullptr;  // owned unless borrowed_handle
  std::uint8_t* window = nullptr;
  std::uint64_t window_length = 0;
  std::uint64_t window_capacity = 0;
  std::int32_t map_count = 0;
  std::int32_t last_error = 0;
  CGenericFile* parent = nullptr;  // not owned
  std::uint64_t parent_offset = 0;
  read_filter_fn read_filter = nullptr;
  reader_fn reader = nullptr;
  void* reader_context = nullptr;
  page_cache* cache = nullptr;  // owned
  view_record* view = nullptr;
  void* read_filter_context = nullptr;

 private:
  bool fail(std::uint32_t code);
  bool is_chained() const { return parent != nullptr; }
  bool is_reader_view() const { return reader != nullptr; }
  void take_parent_window();
  bool align_parent(std::uint64_t target);
  std::uint32_t map_new_window();
  std::uint32_t map_view_window();
  std::uint32_t read_heap(std::uint8_t* into, std::uint64_t offset, std::uint64_t count);
  std::uint32_t read_source(std::uint8_t* into, std::uint64_t offset, std::uint64_t count, std::uint64_t* got);
  void free_window();
  std::uint64_t copy_window(std::uint8_t* out, const std::uint8_t* in, std::uint64_t count, bool to_window);
};

}  // namespace kvn::root
