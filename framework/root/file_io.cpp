/*
 * Moves data between a caller's buffer and an open handle at a given offset, and queries, probes
 * or marks for deletion the file behind it. The public read and write calls go through transfer32
 * or transfer64, which check the arguments and wrap the record in a record_transfer. The 32-bit
 * form makes one transfer, while the 64-bit form hands the object to a piece loop that knows only
 * the piece_transfer interface. The handle's file pointer is shared state: later pieces rely on
 * where the piece before left it. Results are Win32 codes, with native statuses converted on the
 * way out.
 */
#include "framework/root/file_io.h"

#include "framework/root/nt_table.h"
#include "framework/root/os_info.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace kvn::root {
namespace {

constexpr std::uint64_t kLargestPiece = 0x80000000ull;
constexpr NTSTATUS kStatusPending = 0x103;
constexpr ULONG kFileBasicInformation = 4;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileDispositionInformationEx = 64;

// Rejects both null and INVALID_HANDLE_VALUE, since Win32 calls use either one for "no handle".
bool valid(const handle_record* record) {
  return record && record->handle && record->handle != INVALID_HANDLE_VALUE;
}

// Completes a native transfer: the Win32 code and the count moved.
DWORD finish_native(HANDLE handle, NTSTATUS status, io_status_block& io, std::uint32_t* moved) {
  // A pending call has not filled the status block yet, so the wait must come before both the
  // status and the count are read from it.
  if (status == kStatusPending && nt().NtWaitForSingleObject) {
    nt().NtWaitForSingleObject(handle, 0, nullptr);
    status = io.status;
  }
  *moved = 0;
  // Negative statuses are the failures; the count then stays 0 whatever the block holds.
  if (status < 0) {
    DWORD error = nt_status_to_win32(status);
    return error;
  }
  *moved = static_cast<std::uint32_t>(io.information);
  return 0;
}

DWORD seek_to(HANDLE handle, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) ? 0 : GetLastError();
}

// Transfers of one handle record: the offset form through the native call when the
// table has it, else the file pointer and ReadFile/WriteFile.
class record_transfer : public detail::piece_transfer {
 public:
  // Keeps only a pointer, so the record must outlive the transfer; the direction is fixed for the
  // object's life.
  record_transfer(handle_record* record, bool write) : record_(record), write_(write) {}

  DWORD at_offset(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* done) override {
    *done = 0;
    if (count == 0) return 0;
    auto& t = nt();
    // The check is on the entry for this direction alone, so reads can go native while writes fall
    // back, or the reverse.
    if (write_ ? t.NtWriteFile != nullptr : t.NtReadFile != nullptr) {
      io_status_block io{};
      LARGE_INTEGER at;
      // On a synchronous handle, a native transfer with an explicit offset also moves the file
      // pointer past the bytes moved. at_pointer depends on this to carry on with the next piece.
      at.QuadPart = static_cast<LONGLONG>(offset);
      NTSTATUS status = write_ ? t.NtWriteFile(record_->handle, nullptr, nullptr, nullptr, &io, buffer, count, &at,
                                               nullptr)
                               : t.NtReadFile(record_->handle, nullptr, nullptr, nullptr, &io, buffer, count, &at,
                                              nullptr);
      return finish_native(record_->handle, status, io, done);
    }
    // The Win32 route has to move the pointer first, because the transfer that follows takes no
    // offset.
    if (DWORD r = seek_to(record_->handle, offset)) return r;
    return at_pointer(buffer, count, done);
  }

  DWORD at_pointer(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* done) override {
    DWORD moved = 0;
    // ReadFile at the end of a file succeeds with 0 bytes, so the end shows up as a short count
    // and not as an error.
    BOOL ok = write_ ? WriteFile(record_->handle, buffer, count, &moved, nullptr)
                     : ReadFile(record_->handle, buffer, count, &moved, nullptr);
    *done = moved;
    return ok ? 0 : GetLastError();
  }

 private:
  handle_record* record_;
  bool write_;
};

DWORD transfer32(handle_record* record, std::uint64_t offset, void* buffer, std::uint32_t count,
                 std::uint32_t* done, bool write) {
  // Cleared before the checks, so a rejected call also leaves a defined count.
  if (done) *done = 0;
  if (!valid(record) || !buffer) return 87;
  if (count == 0) return 0;
  record_transfer transfer(record, write);
  std::uint32_t moved = 0;
  DWORD r = transfer.at_offset(offset, static_cast<std::uint8_t*>(buffer), count, &moved);
  // A caller that passes done has to compare the counts itself. If 40 of 100 bytes are read, it
  // gets 0 with *done = 40; without done the same read returns 259.
  if (done) *done = moved;
  else if (r == 0 && moved < count) r = write ? 29 : 259;
  return r;
}

DWORD transfer64(handle_record* record, std::uint64_t offset, void* buffer, std::uint64_t count,
                 std::uint64_t* done, bool write) {
  if (done) *done = 0;
  if (!valid(record) || !buffer) return 87;
  if (count == 0) return 0;
  record_transfer transfer(record, write);
  return detail::transfer_in_pieces(transfer, offset, static_cast<std::uint8_t*>(buffer), count, done,
                                    write ? 29 : 259);
}

}  // namespace

namespace detail {

DWORD transfer_in_pieces(piece_transfer& transfer, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t count,
                         std::uint64_t* done, DWORD short_error) {
  // Counts that fit a signed 32-bit value go whole; larger ones in 2 GiB pieces.
  std::uint64_t first = count <= 0x7FFFFFFFull ? count : kLargestPiece;
  std::uint32_t moved = 0;
  DWORD r = transfer.at_offset(offset, buffer, static_cast<std::uint32_t>(first), &moved);
  std::uint64_t total = moved;
  // A short or failed first piece skips the loop, because going on would leave a gap in the data.
  if (r == 0 && moved == first) {
    while (total < count) {
      // The loop condition keeps total below count, so the subtraction can't wrap.
      std::uint64_t piece = count - total < kLargestPiece ? count - total : kLargestPiece;
      moved = 0;
      // No offset is passed, so nothing else may move this handle's pointer between pieces.
      r = transfer.at_pointer(buffer + total, static_cast<std::uint32_t>(piece), &moved);
      total += moved;
      // The partial count is added before leaving, so total covers a short last piece too.
      if (r != 0 || moved < piece) break;
    }
  }
  if (done) *done = total;
  else if (r == 0 && total < count) r = short_error;
  return r;
}

}  // namespace detail

DWORD read_at(handle_record* record, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done) {
  return transfer32(record, offset, buffer, count, done, false);
}

DWORD write_at(handle_record* record, std::uint64_t offset, const void* buffer, std::uint32_t count,
               std::uint32_t* done) {
  // The cast is sound because the write direction only reads from the buffer.
  return transfer32(record, offset, const_cast<void*>(buffer), count, done, true);
}

DWORD read_at64(handle_record* record, std::uint64_t offset, void* buffer, std::uint64_t count, std::uint64_t* done) {
  return transfer64(record, offset, buffer, count, done, false);
}

DWORD write_at64(handle_record* record, std::uint64_t offset, const void* buffer, std::uint64_t count,
                 std::uint64_t* done) {
  return transfer64(record, offset, const_cast<void*>(buffer), count, done, true);
}

DWORD rewind(handle_record* record) {
  if (!valid(record)) return 87;
  return seek_to(record->handle, 0);
}

bool probe_read(handle_record* record, std::uint32_t flags) {
  // Without a read flag there is nothing to test, and even a null record passes.
  if (!(flags & 0x6)) return true;
  if (!valid(record)) return false;
  std::uint8_t byte;
  DWORD got = 0;
  // Cleared so that the check after a failed read sees only an error set by that read. A failure
  // that leaves the code at 0 counts as readable, as does an empty file, where the read succeeds
  // with 0 bytes. A byte that is read moves the file pointer on by one.
  SetLastError(0);
  if (ReadFile(record->handle, &byte, 1, &got, nullptr)) return true;
  return GetLastError() == 0;
}

std::uint64_t get_file_size(handle_record* record) {
  if (!record) {
    SetLastError(160);
    return ~std::uint64_t{0};
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(record->handle, &size)) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

struct file_basic_information {
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  ULONG attributes;
};
// Four 8-byte times, 4 bytes of attributes and 4 of padding make 40; the native calls get this
// size and expect this layout.
static_assert(sizeof(file_basic_information) == 40);

// Splits the 64-bit time into halves: 0x01D9000012345678 gives low 0x12345678 and high 0x01D90000.
FILETIME to_filetime(const LARGE_INTEGER& value) {
  return FILETIME{static_cast<DWORD>(value.QuadPart & 0xFFFFFFFF), static_cast<DWORD>(value.QuadPart >> 32)};
}

}  // namespace

DWORD get_file_info(handle_record* record, root_file_info* info) {
  if (!valid(record) || !info) return 87;
  *info = root_file_info{};
  // When the native call exists its result is final: a failure is returned and does not lead to
  // the Win32 route.
  if (nt().NtQueryInformationFile) {
    file_basic_information basic{};
    io_status_block io{};
    NTSTATUS status = nt().NtQueryInformationFile(record->handle, &io, &basic, sizeof basic, kFileBasicInformation);
    if (status < 0) return nt_status_to_win32(status);
    info->attributes = basic.attributes;
    info->creation = to_filetime(basic.creation);
    info->last_access = to_filetime(basic.last_access);
    info->last_write = to_filetime(basic.last_write);
    info->change = to_filetime(basic.change);
    return 0;
  }
  // This structure has no change time, so that field stays zero here.
  BY_HANDLE_FILE_INFORMATION by_handle{};
  if (!GetFileInformationByHandle(record->handle, &by_handle)) return GetLastError();
  info->attributes = by_handle.dwFileAttributes;
  info->creation = by_handle.ftCreationTime;
  info->last_access = by_handle.ftLastAccessTime;
  info->last_write = by_handle.ftLastWriteTime;
  info->size = (std::uint64_t{by_handle.nFileSizeHigh} << 32) | by_handle.nFileSizeLow;
  return 0;
}

// The handle needs DELETE access, and FILE_WRITE_ATTRIBUTES as well if the read-only bit has to be
// cleared.
DWORD mark_for_deletion(handle_record* record, bool clear_read_only) {
  if (!record) return 160;
  auto set = nt().NtSetInformationFile;
  if (!set) return 120;
  io_status_block io{};
  auto plain = [&] {
    BOOLEAN delete_file = 1;
    return set(record->handle, &io, &delete_file, sizeof delete_file, kFileDispositionInformation);
  };
  auto attempt = [&] {
    if (!os_at_least(20)) return plain();
    ULONG flags = 3;  // delete, POSIX semantics
    if (clear_read_only && os_at_least(23)) flags = 0x13;
    NTSTATUS status = set(record->handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    // The 0xC0 codes mean an unknown information class, a bad parameter or an unsupported request,
    // so the older one-byte form is tried.
    if (status == 120 || status == static_cast<NTSTATUS>(0xC0000003u) || status == static_cast<NTSTATUS>(0xC000000Du) ||
        status == static_cast<NTSTATUS>(0xC00000BBu)) {
      status = plain();
    }
    return status;
  };
  NTSTATUS status = attempt();
  // This status is what a read-only file gives. The attribute is then removed and the whole
  // attempt made once more.
  if (status == static_cast<NTSTATUS>(0xC0000121u) && clear_read_only) {
    file_basic_information basic{};
    bool have = nt().NtQueryInformationFile &&
                nt().NtQueryInformationFile(record->handle, &io, &basic, sizeof basic, kFileBasicInformation) >= 0;
    // If the attributes can't be read, the file is taken to be read-only: 0x81 passes the next
    // test and becomes 0x80.
    if (!have) basic.attributes = 0x81;
    if (basic.attributes & 0x1) {
      // Zero times tell the system to leave the timestamps as they are.
      file_basic_information unchanged{};
      unchanged.attributes = basic.attributes & ~0x1u;
      // Zero attributes would also mean "no change", so a file with only the read-only bit (0x1)
      // is set to normal (0x80) instead.
      if (unchanged.attributes == 0) unchanged.attributes = 0x80;
      set(record->handle, &io, &unchanged, sizeof unchanged, kFileBasicInformation);
      status = attempt();
    }
  }
  return status < 0 ? nt_status_to_win32(status) : 0;
}

}  // namespace kvn::root
