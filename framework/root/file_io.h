// Reading and writing an open file at an explicit 64-bit offset, its size and
// basic information, and marking it for deletion. Native calls are preferred when
// the NT function table has them; the documented Win32 calls are the fallback.
#pragma once

#include <cstdint>

#include "framework/root/handle_record.h"
#include "platform/base/win_types.h"

namespace kvn::root {

// 87 for a missing record or buffer or an invalid handle; a count of 0 succeeds at
// once. Without `done`, a short read gives 259 and a short write 29.
DWORD read_at(handle_record* record, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done);
DWORD write_at(handle_record* record, std::uint64_t offset, const void* buffer, std::uint32_t count,
               std::uint32_t* done);
// 64-bit counts: the first piece (at most 2 GiB) at the offset, the rest from the
// file pointer in pieces of at most 2 GiB, stopping at the first short or failed piece.
DWORD read_at64(handle_record* record, std::uint64_t offset, void* buffer, std::uint64_t count, std::uint64_t* done);
DWORD write_at64(handle_record* record, std::uint64_t offset, const void* buffer, std::uint64_t count,
                 std::uint64_t* done);

// Sets the file pointer to 0.
DWORD rewind(handle_record* record);
// With flag 0x2 or 0x4, reads one byte through the handle; true when that works.
bool probe_read(handle_record* record, std::uint32_t flags);
// The size, or all ones with the error in the thread's last error (160 without a record).
std::uint64_t get_file_size(handle_record* record);

struct root_file_info {
  std::uint32_t attributes = 0;
  FILETIME creation{};
  FILETIME last_access{};
  FILETIME last_write{};
  FILETIME change{};
  std::uint64_t size = 0;  // only from the Win32 fallback
};
DWORD get_file_info(handle_record* record, root_file_info* info);

// Marks the file for deletion when its last handle closes (POSIX semantics where
// the system has them). 160 without a record, 120 when the native call is missing.
DWORD mark_for_deletion(handle_record* record, bool clear_read_only);

namespace detail {

// One transfer of at most 2 GiB: at `offset` when it is given, else from the file
// pointer. Returns a Win32 code and the count moved.
struct piece_transfer {
  virtual ~piece_transfer() = default;
  virtual DWORD at_offset(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* done) = 0;
  virtual DWORD at_pointer(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* done) = 0;
};

// The piece loop of the 64-bit transfers; `short_error` is 259 for reads, 29 for writes.
DWORD transfer_in_pieces(piece_transfer& transfer, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t count,
                         std::uint64_t* done, DWORD short_error);

}  // namespace detail
}  // namespace kvn::root
