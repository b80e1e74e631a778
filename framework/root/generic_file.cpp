/*
 * Serves a byte stream through one movable window of memory, or straight through the handle while
 * nothing is mapped. MapWindow creates the window and counts nested mappings, Read and Write copy
 * through it and call FillBuffer when position leaves it, and UnmapWindow frees it with the last
 * count. A chained view owns no window: it drives its parent, then derives its own position and
 * window from the parent's fields. When a view can't be mapped, the object can switch to a smaller
 * heap window and carry on.
 */
#include "framework/root/generic_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/root/file_io.h"
#include "platform/base/errors.h"
#include "platform/exceptions/guarded.h"
#include "platform/base/handle_table.h"

namespace kvn::root {
namespace {

constexpr std::uint32_t kOutOfMemory = 8;
constexpr std::uint32_t kWriteFault = 29;
constexpr std::uint32_t kReadFault = 30;
constexpr std::uint32_t kEndOfFile = 38;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotSupported = 120;
constexpr std::uint32_t kNegativeSeek = 131;
constexpr std::uint32_t kSeekOutside = 132;
constexpr std::uint32_t kReadOnly = 6009;
constexpr std::uint64_t kMemoryModeSize = 65536;
// Copies from or to mapped views run in pieces so that a fault reports what was copied.
constexpr std::uint64_t kGuardedPiece = 65536;

// Rounds up to a multiple of unit, so 65537 with a unit of 65536 gives 131072. A unit of 0 leaves
// the value alone and avoids a division by zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
  return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// Gives the start of the unit that holds value: with 64 KiB units, 70000 becomes 65536. The
// division is used when the mask is 0, which marks a unit that is not a power of two.
std::uint64_t align_down(std::uint64_t value) {
  const auto& s = file_window_settings();
  return s.mask ? (value & s.mask) : value / s.unit * s.unit;
}

}  // namespace

window_settings& file_window_settings() {
  static window_settings settings;
  return settings;
}

// With a granularity of 65536 the default capacity is 393216000 bytes and the reduced one 131072;
// larger granularities are capped at 0xC0000000. Objects copy the default in their constructor, so
// a later call doesn't change the window_capacity they already hold.
void set_file_window_settings(std::uint32_t granularity) {
  auto& s = file_window_settings();
  std::uint64_t g = granularity ? granularity : 65536;
  s.unit = g;
  // g & (g - 1) is 0 just for powers of two. For 65536 the mask clears the low 16 bits; for other
  // sizes it stays 0 and align_down divides instead.
  s.mask = (g & (g - 1)) == 0 ? ~(g - 1) : 0;
  s.default_capacity = std::min<std::uint64_t>(g * 6000, 0xC0000000ull);
  s.reduced_capacity = 2 * g;
}

// File object.

CGenericFile::CGenericFile() : window_capacity(file_window_settings().default_capacity) {}

CGenericFile::~CGenericFile() {
  Close(0);
  std::free(extra);
}

// Always returns false, so a caller can record the code and leave in one statement.
bool CGenericFile::fail(std::uint32_t code) {
  last_error = static_cast<std::int32_t>(code);
  return false;
}

// Close has to come before the mode fields change, because it reads the old ones to decide how the
// old window and handle are released.
std::uint32_t CGenericFile::Init() {
  Close(0);
  write_through = 1;
  memory_mode = true;
  writable = 1;
  keep_resources = borrowed_handle = false;
  buffer_mode = 0;
  delete_on_close = 0;
  window = static_cast<std::uint8_t*>(std::malloc(kMemoryModeSize));
  size = window_capacity = kMemoryModeSize;
  window_length = window ? kMemoryModeSize : 0;
  position = window_start = 0;
  map_count = 0;
  last_error = window ? 0 : static_cast<std::int32_t>(kOutOfMemory);
  return static_cast<std::uint32_t>(last_error);
}

// Intersects the parent's window with this view's range and expresses the result in the view's own
// offsets. With a parent window of 65536 to 131072, parent_offset 100000 and size 50000, the view
// gets 31072 bytes from its offset 0, starting 34464 bytes into the parent's window. Call it again
// after each operation that may move the parent's window, since the borrowed pointer goes stale.
void CGenericFile::take_parent_window() {
  std::uint64_t lo = std::max(parent->window_start, parent_offset);
  std::uint64_t hi = std::min(parent->window_start + parent->window_length, parent_offset + size);
  if (!parent->window || hi <= lo) {
    window = nullptr;
    window_length = 0;
    window_start = 0;
    return;
  }
  window = parent->window + (lo - parent->window_start);
  window_start = lo - parent_offset;
  window_length = hi - lo;
}

// Views of one parent share its position, so each must put the parent back at its own place before
// using it. The parent's code is copied here when the seek fails.
bool CGenericFile::align_parent(std::uint64_t target) {
  if (parent->position == target) return true;
  if (!parent->Seek(static_cast<std::int64_t>(target))) {
    last_error = parent->last_error;
    return false;
  }
  return true;
}

// Accepts positions at or past the end; the window is moved just for positions inside the file.
// SeekStrict is the variant that refuses such positions.
bool CGenericFile::Seek(std::int64_t p) {
  if (p < 0) return fail(kNegativeSeek);
  last_error = 0;
  position = static_cast<std::uint64_t>(p);
  if (is_chained() && parent) {
    if (!is_reader_view()) {
      if (align_parent(position + parent_offset)) take_parent_window();
    }
    return last_error == 0;
  }
  if (map_count > 0 && position < size) last_error = static_cast<std::int32_t>(FillBuffer(position));
  return last_error == 0;
}

bool CGenericFile::SeekStrict(std::int64_t p) {
  if (p < 0) return fail(kNegativeSeek);
  if (static_cast<std::uint64_t>(p) >= size) return fail(kSeekOutside);
  if (is_chained() || is_reader_view()) {
    position = static_cast<std::uint64_t>(p);
    // 0x362 combines sync_seek_strict, sync_window, sync_error, sync_reader_ok and
    // sync_reader_in_range. The position is stored first because SyncWithParent computes the
    // parent's target from it.
    std::uint32_t r = SyncWithParent(0x362);
    last_error = static_cast<std::int32_t>(r);
    // A chained view is finished here, as its parent has moved the window. A reader view with a
    // mapped window goes on, because it refills its own.
    if (r != 0 || !is_reader_view() || map_count == 0) return r == 0;
  }
  position = static_cast<std::uint64_t>(p);
  last_error = 0;
  if (map_count > 0) last_error = static_cast<std::int32_t>(FillBuffer(position));
  return last_error == 0;
}

// Returns the bytes copied, which is less than count when a mapped page faults. If a copy of
// 200000 bytes faults at byte 150000, two pieces are complete and the result is 131072, with 29 or
// 30 in last_error depending on the direction. Heap memory takes the plain memcpy.
std::uint64_t CGenericFile::copy_window(std::uint8_t* out, const std::uint8_t* in, std::uint64_t count,
                                        bool to_window) {
  if (memory_mode || buffer_mode != 0) {
    std::memcpy(out, in, count);
    return count;
  }
  // A mapped view can fault (a file cut short, an I/O error): copy in guarded pieces.
  std::uint64_t copied = 0;
  while (copied < count) {
    std::uint64_t piece = std::min(kGuardedPiece, count - copied);
    bool ok = platform::guarded([&] { std::memcpy(out + copied, in + copied, piece); },
                                platform::execute_handler_filter);
    if (!ok) {
      last_error = static_cast<std::int32_t>(to_window ? kWriteFault : kReadFault);
      break;
    }
    copied += piece;
  }
  return copied;
}

// On entry *count is the number of bytes wanted, on return the number delivered. With a window or
// a parent, a read exactly at the end succeeds with 0 bytes and one beyond it fails with 38; a
// reader view already fails at the end, with 132.
bool CGenericFile::Read(void* buffer, std::uint64_t* count) {
  if (!count || (!buffer && *count)) {
    if (count) *count = 0;
    return fail(kInvalidParameter);
  }
  std::uint64_t asked = *count;
  std::uint64_t before = position;
  std::uint64_t delivered = 0;
  last_error = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (is_chained() || is_reader_view()) {
    if (position > size) {
      *count = 0;
      return fail(kEndOfFile);
    }
    if (is_reader_view() && position >= size) {
      *count = 0;
      return fail(kSeekOutside);
    }
    if (!is_reader_view() && !align_parent(position + parent_offset)) {
      *count = 0;
      return false;
    }
    // The checks above guarantee position <= size, without which this unsigned subtraction would
    // wrap to a huge count.
    std::uint64_t n = std::min(asked, size - position);
    if (is_reader_view()) {
      std::uint32_t error = 0;
      delivered = n ? reader(out, position, n, &error, reader_context) : 0;
      position += delivered;
      // An error from the callback counts just when it delivered nothing; after a partial delivery
      // the bytes are reported as a success.
      if (delivered == 0 && error) last_error = static_cast<std::int32_t>(error);
    } else {
      delivered = n;
      parent->Read(out, &delivered);
      // The parent may deliver less than asked, so the position is taken from where it really
      // stopped. Its window may have moved too, hence the fresh take_parent_window.
      position = parent->position - parent_offset;
      take_parent_window();
      last_error = parent->last_error;
    }
  } else if (map_count > 0 || memory_mode) {
    if (position > size) {
      *count = 0;
      return fail(kEndOfFile);
    }
    std::uint64_t n = std::min(asked, size - position);
    if (n && (position < window_start || position >= window_start + window_length)) {
      last_error = static_cast<std::int32_t>(FillBuffer(position));
    }
    while (n > 0 && last_error == 0) {
      // FillBuffer can return 0 without moving the window, for example in memory mode. Stopping
      // here keeps the next subtraction from wrapping and the loop from running forever.
      if (position < window_start || position >= window_start + window_length) break;
      std::uint64_t in_window = window_start + window_length - position;
      std::uint64_t piece = std::min(n, in_window);
      std::uint64_t copied = copy_window(out + delivered, window + (position - window_start), piece, false);
      delivered += copied;
      position += copied;
      n -= copied;
      if (copied < piece || copied == 0) break;
      // The current window is used up but bytes are still wanted, so the window moves to the new
      // position and the loop goes round again.
      if (n > 0) last_error = static_cast<std::int32_t>(FillBuffer(position));
    }
  } else {
    if (!handle) {
      *count = 0;
      return fail(kInvalidParameter);
    }
    std::uint64_t got = 0;
    last_error = static_cast<std::int32_t>(read_at64(handle, position, out, asked, &got));
    delivered = got;
    position += got;
  }
  // The filter sees the position from before the read and the resulting code. Its return value
  // replaces the reported count, but neither position nor the returned bool changes. The early
  // failure exits above don't reach it.
  if (read_filter) {
    delivered = read_filter(buffer, delivered, asked, before, static_cast<std::uint32_t>(last_error),
                            read_filter_context);
  }
  *count = delivered;
  return last_error == 0;
}

bool CGenericFile::Write(const void* buffer, std::uint64_t* count) {
  if (!count || (!buffer && *count)) {
    if (count) *count = 0;
    return fail(kInvalidParameter);
  }
  std::uint64_t n = *count;
  *count = 0;
  // Nothing to write takes nothing and succeeds, whatever the object is attached to.
  if (n == 0) {
    last_error = 0;
    return true;
  }
  if (is_chained() || is_reader_view()) return fail(kNotSupported);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  last_error = 0;
  if (map_count > 0 || memory_mode) {
    // A windowed write can't extend the file, so it must fit entirely before size. The second test
    // catches a sum that wraps past 64 bits.
    if (position + n > size || position + n < position) return fail(kInvalidParameter);
    // Heap windows are private copies, so the bytes go to the file first and are then repeated in
    // the cache and the window. A mapped view or a memory buffer is written in place further down.
    if (!memory_mode && (buffer_mode & (buffer_mode_heap | buffer_mode_whole))) {
      std::uint64_t written = 0;
      std::uint32_t r = write_at64(handle, position, in, n, &written);
      std::uint64_t from = position;
      position += written;
      // Keep the cached pages and the window equal to the file.
      if (cache) {
        // Starts at the page holding the first written byte. For 100000 bytes written at 70000
        // with 65536-byte pages, it patches 70000 to 131072 in the first page and 131072 to 170000
        // in the second.
        for (std::uint64_t page = from / cache->page_size * cache->page_size; page < from + written;
             page += cache->page_size) {
          if (auto* p = cache->find(page)) {
            std::uint64_t lo = std::max(page, from), hi = std::min(page + cache->page_size, from + written);
            std::memcpy(p->memory + (lo - page), in + (lo - from), hi - lo);
          }
        }
      }
      std::uint64_t lo = std::max(window_start, from), hi = std::min(window_start + window_length, from + written);
      if (window && hi > lo) std::memcpy(window + (lo - window_start), in + (lo - from), hi - lo);
      // Moves the window to the position after the write, so the next access finds it in place. A
      // write error takes precedence over a refill error.
      std::uint32_t refill = FillBuffer(position);
      last_error = static_cast<std::int32_t>(r ? r : refill);
      *count = last_error == 0 ? written : 0;
      return last_error == 0;
    }
    std::uint64_t done = 0;
    // Each round copies up to the end of the window, then lets FillBuffer move it. A short copy
    // means a fault, with last_error already set by copy_window.
    while (done < n && last_error == 0) {
      if (position < window_start || position >= window_start + window_length) {
        last_error = static_cast<std::int32_t>(FillBuffer(position));
        if (last_error || position < window_start || position >= window_start + window_length) break;
      }
      std::uint64_t piece = std::min(n - done, window_start + window_length - position);
      std::uint64_t copied = copy_window(window + (position - window_start), in + done, piece, true);
      done += copied;
      position += copied;
      if (copied < piece) break;
    }
    *count = last_error == 0 ? done : 0;
    return last_error == 0;
  }
  if (!handle) return fail(kInvalidParameter);
  std::uint64_t written = 0;
  last_error = static_cast<std::int32_t>(write_at64(handle, position, in, n, &written));
  position += written;
  // Only this unmapped path can make the file longer, so size has to follow here.
  if (position > size) size = position;
  *count = last_error == 0 ? written : 0;
  return last_error == 0;
}

bool CGenericFile::WriteUInt32LE(std::uint32_t value) {
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
    // Write overwrites its count argument, so it must be set to 1 again for each byte.
    std::uint64_t n = 1;
    ok = Write(&byte, &n);
    if (ok && n != 1) last_error = static_cast<std::int32_t>(kWriteFault);
  }
  return ok;
}

// Single source of raw bytes for the heap and whole-file windows: the callback if there is one,
// otherwise the handle. A callback's error is passed on just when it delivered nothing.
std::uint32_t CGenericFile::read_source(std::uint8_t* into, std::uint64_t offset, std::uint64_t count,
                                        std::uint64_t* got) {
  *got = 0;
  if (reader) {
    std::uint32_t error = 0;
    *got = reader(into, offset, count, &error, reader_context);
    return *got == 0 ? error : 0;
  }
  if (!handle) return kInvalidParameter;
  return read_at64(handle, offset, into, count, got);
}

// Reads file bytes into a heap window, through the page cache when there is one.
// Bytes beyond a short read are zeroed.
std::uint32_t CGenericFile::read_heap(std::uint8_t* into, std::uint64_t offset, std::uint64_t count) {
  std::uint64_t got = 0;
  // Cache pages are keyed by page-aligned offsets, so an unaligned start bypasses the cache
  // completely.
  if (!cache || offset % cache->page_size != 0) {
    std::uint32_t r = read_source(into, offset, count, &got);
    if (got < count) std::memset(into + got, 0, count - got);
    return r;
  }
  const std::uint64_t ps = cache->page_size;
  // The clock ticks once per call, so all pages used by one refill get the same last_use.
  ++cache->clock;
  std::uint64_t done = 0;
  while (done < count) {
    std::uint64_t piece = std::min(ps, count - done);
    // Just full pages are served from the cache; a shorter piece at the end is read from the
    // source again.
    if (auto* p = cache->find(offset + done); p && piece == ps) {
      std::memcpy(into + done, p->memory, ps);
      p->last_use = cache->clock;
      ++p->uses;
      done += ps;
      continue;
    }
    // One read for the run of pages that are missing.
    std::uint64_t run = piece;
    // The run ends at a cached page or at the end of the request. With 65536-byte pages, nothing
    // cached and 200000 bytes wanted, it grows through 131072 and 196608 to 200000, giving one
    // read instead of four.
    while (done + run < count && run % ps == 0 && !cache->find(offset + done + run)) {
      run += std::min(ps, count - done - run);
    }
    std::uint32_t r = read_source(into + done, offset + done, run, &got);
    if (got < run) std::memset(into + done + got, 0, run - got);
    if (cache->keep_pages) {
      // Stores just pages that were read completely, so zero padding never enters the cache as
      // file data. After a read of 200000 bytes, three pages are stored.
      for (std::uint64_t k = 0; k + ps <= got; k += ps) cache->store(offset + done + k, into + done + k);
    }
    if (r) return r;
    done += run;
  }
  return 0;
}

void CGenericFile::free_window() {
  if (!window) return;
  // buffer_mode must still have the value the window was created with, since it alone decides
  // between free and unmap_view.
  if (buffer_mode & (buffer_mode_heap | buffer_mode_whole)) {
    std::free(window);
  } else {
    view_record* record = view;
    unmap_view(window, nullptr, record ? &record : nullptr);
  }
  // 0xFF marks write access that MapWindow lent to a read-only parent for a chained view; it ends
  // together with the window.
  if (writable == 0xFF) writable = 0;
  window = nullptr;
  view = nullptr;
  window_length = 0;
}

std::uint32_t CGenericFile::map_view_window() {
  const auto& s = file_window_settings();
  // Write-through maps the file read-write and takes priority. Otherwise a writable object gets a
  // copy-on-write view, and the rest a read-only one.
  std::uint32_t flags = write_through >= 1 ? map_read_write : (writable ? map_copy : map_read);
  std::uint64_t want = std::min(size, window_capacity);
  std::uint64_t start = align_down(position);
  // For a file of 1000000 bytes that fits the capacity and a position of 500000, start is first
  // 458752. The missing 458752 bytes move it back to 0, so the whole file is mapped.
  if (size - start < want) {
    // Keep the full length at the end of the file by moving the start back in whole units.
    std::uint64_t back = round_up(want - (size - start), s.unit);
    start = back > start ? 0 : start - back;
  }
  std::uint64_t length = std::min(size - start, window_capacity);
  bool whole = start == 0 && length == size;
  view_record* record = nullptr;
  // Such a handle needs a section obtained from the proxy. The code 120 returned without one is
  // what MapWindow recognises as a reason to switch to a heap window.
  if (handle && (handle->flags & handle_opened_through_proxy)) {
    record = request_proxy_section(handle);
    if (!record) return kNotSupported;
  }
  void* address = nullptr;
  std::uint32_t r;
  if (record) {
    r = remap_view(nullptr, flags, &address, length, start, false, &record);
  } else {
    r = map_file(handle, flags | (whole ? map_size_is_maximum : 0), &address, whole ? size : length, start, &record);
  }
  if (r != 0) {
    // The record may exist although mapping failed, so it is released without an address.
    if (record) unmap_view(nullptr, nullptr, &record);
    return r;
  }
  window = static_cast<std::uint8_t*>(address);
  view = record;
  window_start = start;
  window_length = length;
  return 0;
}

std::uint32_t CGenericFile::map_new_window() {
  if (memory_mode) return 0;
  // Windows can't map an empty file, so it becomes a whole-file buffer of length 0. The one-byte
  // allocation below gives it a window pointer that is not null.
  if (size == 0) buffer_mode = buffer_mode_whole;
  if (buffer_mode & buffer_mode_whole) {
    window = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!window) return kOutOfMemory;
    std::uint64_t got = 0;
    std::uint32_t r = size ? read_source(window, 0, size, &got) : 0;
    // A whole-file buffer is never refilled, so a short read is an error here, whereas read_heap
    // pads with zeros.
    if (r == 0 && got < size) r = kReadFault;
    if (r) {
      std::free(window);
      window = nullptr;
      return r;
    }
    window_start = 0;
    window_length = size;
    return 0;
  }
  if (buffer_mode & buffer_mode_heap) {
    const auto& s = file_window_settings();
    // The block is allocated once and reused by each refill. FillBuffer never needs more than the
    // smaller of size and window_capacity, so the block always suffices.
    std::uint64_t block = round_up(std::min(size, window_capacity), s.unit);
    if (block > 0xFFFFFFFFull) return kOutOfMemory;
    window = static_cast<std::uint8_t*>(std::malloc(block));
    if (!window) return kOutOfMemory;
    window_start = align_down(position);
    window_length = std::min(size - window_start, window_capacity);
    std::uint32_t r = read_heap(window, window_start, window_length);
    if (r) {
      std::free(window);
      window = nullptr;
      window_length = 0;
    }
    return r;
  }
  return map_view_window();
}

// Each successful call raises map_count and needs its own UnmapWindow. A negative p keeps the
// current position.
bool CGenericFile::MapWindow(std::int64_t p) {
  if (parent && !is_reader_view()) {
    bool need = writable != 0 && writable != 0xFF;
    bool ok;
    if (!need || parent->writable) {
      ok = parent->MapWindow(p < 0 ? -1 : p + static_cast<std::int64_t>(parent_offset));
    } else if (parent->memory_mode) {
      parent->last_error = static_cast<std::int32_t>(kReadOnly);
      ok = false;
    } else {
      // The parent is mapped without write access, so it is unmapped completely and mapped again
      // as writable. The new mapping counts 1 and the earlier ones are added back: with 2 held
      // before, the parent ends at 3.
      std::int32_t held = parent->map_count;
      while (parent->map_count > 0) parent->UnmapWindow();
      parent->writable = 0xFF;
      ok = parent->MapWindow(p < 0 ? static_cast<std::int64_t>(parent->position)
                                   : p + static_cast<std::int64_t>(parent_offset));
      if (ok) {
        parent->map_count += held;
      } else {
        parent->writable = 0;
      }
    }
    position = parent->position >= parent_offset ? parent->position - parent_offset : 0;
    take_parent_window();
    map_count = parent->map_count;
    writable = parent->writable;
    last_error = parent->last_error;
    return ok;
  }
  // Callback data has no file to map, so a reader view gets a small heap window.
  if (is_reader_view() && buffer_mode == 0) {
    window_capacity = file_window_settings().reduced_capacity;
    buffer_mode = buffer_mode_heap;
  }
  last_error = 0;
  // A nested call adds a count and at most moves the existing window; it doesn't create another.
  if (map_count > 0) {
    ++map_count;
    if (p >= 0 && static_cast<std::uint64_t>(p) <= size) {
      position = static_cast<std::uint64_t>(p);
      last_error = static_cast<std::int32_t>(FillBuffer(position));
    }
    return last_error == 0;
  }
  if (p >= 0 && static_cast<std::uint64_t>(p) < size) position = static_cast<std::uint64_t>(p);
  if (position >= size) position = 0;
  if (memory_mode) {
    window_start = 0;
    window_length = size;
    map_count = 1;
    return true;
  }
  std::uint32_t r = map_new_window();
  // A failed view is tried again as a heap window of reduced capacity. The changed mode stays, so
  // later refills also use the heap path.
  if (r != 0 && buffer_mode == 0) {
    const auto& s = file_window_settings();
    bool proxy_refused = r == kNotSupported && handle && (handle->flags & handle_opened_through_proxy);
    if (proxy_refused || window_capacity > s.reduced_capacity) {
      window_capacity = s.reduced_capacity;
      buffer_mode = buffer_mode_heap;
      r = map_new_window();
    }
  }
  if (r != 0) return fail(r);
  map_count = 1;
  return true;
}

bool CGenericFile::UnmapWindow() {
  if (parent && !is_reader_view()) {
    bool ok = parent->UnmapWindow();
    position = parent->position >= parent_offset ? parent->position - parent_offset : 0;
    take_parent_window();
    map_count = parent->map_count;
    writable = parent->writable;
    last_error = parent->last_error;
    return ok;
  }
  // The window is freed while the count is still 1. A memory-mode buffer survives until Close
  // because it is the only copy of the data.
  if (!memory_mode && map_count == 1) free_window();
  if (map_count > 0) --map_count;
  return true;
}

// Moves the window so that it covers the unit holding p. It does nothing in modes where the window
// already covers everything, and for chained views, whose parent does the moving.
std::uint32_t CGenericFile::FillBuffer(std::uint64_t p) {
  if (map_count == 0 || memory_mode || (buffer_mode & buffer_mode_whole)) return 0;
  if (parent && !is_reader_view()) return 0;
  const auto& s = file_window_settings();
  std::uint64_t start = align_down(p);
  // The window also stays when it starts earlier and already reaches the end of the file, since
  // moving it would gain nothing.
  if (window && (window_start == start || (window_start < start && window_start + window_length >= size))) return 0;
  if (start >= size) return 0;
  std::uint64_t length = std::min(size - start, window_capacity);
  if (length == 0) return 0;
  if (buffer_mode & buffer_mode_heap) {
    std::uint64_t old_lo = window_start, old_hi = window_start + window_length;
    std::uint64_t new_lo = start, new_hi = start + length;
    std::uint64_t keep_lo = std::max(old_lo, new_lo), keep_hi = std::min(old_hi, new_hi);
    std::uint32_t r = 0;
    if (window && keep_hi > keep_lo) {
      // Keeps the overlap and reads just the rest. Moving from 0 to 65536 with a capacity of
      // 131072 shifts the upper 65536 bytes to the front and reads 131072 to 196608. The two
      // ranges can overlap in the block, so memmove is needed.
      std::memmove(window + (keep_lo - new_lo), window + (keep_lo - old_lo), keep_hi - keep_lo);
      window_start = start;
      window_length = length;
      if (keep_lo > new_lo) r = read_heap(window, new_lo, keep_lo - new_lo);
      if (r == 0 && new_hi > keep_hi) r = read_heap(window + (keep_hi - new_lo), keep_hi, new_hi - keep_hi);
    } else {
      window_start = start;
      window_length = length;
      r = read_heap(window, start, length);
    }
    return r;
  }
  // Mapped view: grow backwards while the window is shorter than its capacity.
  if (length + s.unit <= window_capacity && start >= s.unit) {
    // With a capacity of 131072, a size of 1000000 and p at 990000, the window would start at
    // 983040 with 16960 bytes. Moving back one unit gives 917504 and 82496 bytes, which still
    // includes p.
    std::uint64_t back = align_down(std::min(start, window_capacity - length));
    start -= back;
    length = std::min(size - start, window_capacity);
    if (window && start == window_start && length == window_length) return 0;
  }
  void* address = nullptr;
  view_record* record = view;
  std::uint32_t flags = write_through >= 1 ? map_read_write : (writable ? map_copy : map_read);
  std::uint32_t r = remap_view(window, flags, &address, length, start, false, record ? &record : nullptr);
  if (r == 0) {
    window = static_cast<std::uint8_t*>(address);
    view = record;
    window_start = start;
    window_length = length;
    return 0;
  }
  if (window_capacity > s.reduced_capacity) {
    // Unmapping drops the count to 0 and MapWindow sets it to 1, so the callers' count is saved
    // and restored. buffer_mode changes after the unmapping, because free_window must still treat
    // the old window as a view.
    std::int32_t held = map_count;
    while (map_count > 0) UnmapWindow();
    window = nullptr;
    view = nullptr;
    window_capacity = s.reduced_capacity;
    buffer_mode = buffer_mode_heap;
    if (!MapWindow(static_cast<std::int64_t>(p))) return static_cast<std::uint32_t>(last_error);
    map_count = held;
    return 0;
  }
  return r;
}

// The flags choose which parts of the state are exchanged: the seek goes from this view to the
// parent, the rest comes back. The code is returned, not stored in last_error, so the caller
// decides what to keep.
std::uint32_t CGenericFile::SyncWithParent(std::uint32_t flags) {
  if (is_reader_view()) {
    if (!(flags & sync_reader_ok)) return kNotSupported;
    if ((flags & sync_reader_in_range) && position >= size) return kSeekOutside;
    return 0;
  }
  if (!parent) return kInvalidParameter;
  std::uint32_t result = 0;
  if (flags & (sync_seek_parent | sync_seek_strict)) {
    std::uint64_t target = position + parent_offset;
    if (parent->position != target) {
      bool ok = (flags & sync_seek_strict) ? parent->SeekStrict(static_cast<std::int64_t>(target))
                                           : parent->Seek(static_cast<std::int64_t>(target));
      if (!ok) result = static_cast<std::uint32_t>(parent->last_error);
    }
  }
  if (flags & sync_position) position = parent->position >= parent_offset ? parent->position - parent_offset : 0;
  if (flags & sync_window) {
    take_parent_window();
    if (flags & sync_map_state) {
      map_count = parent->map_count;
      writable = parent->writable;
    }
  }
  if (flags & sync_error) result = static_cast<std::uint32_t>(parent->last_error);
  return result;
}

std::uint32_t CGenericFile::Close(std::uint32_t) {
  std::uint32_t result = 0;
  // A chained view's window and handle state belong to the parent, so it just drops its pointers.
  if (!parent || is_reader_view()) {
    while (map_count > 0) UnmapWindow();
    if (!keep_resources) {
      // Deletion is marked while the handle is still open. A borrowed record is left whole; a
      // record that is itself borrowed is deleted, but its system handle stays open.
      if (handle) {
        // A file that could not be marked for deletion stays: that is reported.
        if (delete_on_close & 0x80) result = mark_for_deletion(handle, delete_on_close != 0xFF);
        if (!borrowed_handle) {
          if (!handle->borrowed) CloseHandle(handle->handle);
          delete handle;
        }
      }
      // UnmapWindow has already freed mapped windows, so this mainly catches the memory-mode
      // buffer, which it leaves alone.
      if (window && (memory_mode || (buffer_mode & (buffer_mode_heap | buffer_mode_whole)))) std::free(window);
      else if (window) free_window();
    }
  }
  // The pointers are cleared even when keep_resources is set, and a second Close then finds
  // nothing to release. Init and the destructor rely on that.
  delete cache;
  cache = nullptr;
  handle = nullptr;
  window = nullptr;
  view = nullptr;
  parent = nullptr;
  read_filter = nullptr;
  reader = nullptr;
  window_length = 0;
  map_count = 0;
  if (result != 0) last_error = static_cast<std::int32_t>(result);
  return result;
}

}  // namespace kvn::root
