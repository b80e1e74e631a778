// The native file information functions, over the layer's Win32 file functions.
#include "platform/loader/ntdll_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/files/detail/file_metadata.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/loader/detail/file_status.h"

namespace {

using kvn::platform::detail::as_status;

// Answers native file queries and changes by translating their structures to and from Win32 file
// calls. The two entry points validate the status block and buffer, choose a helper by information
// class, and let finish record the helper's status in the block as well as return it. Helpers
// check the length before touching the buffer, which also covers a null buffer, since the entry
// points let one through only with length 0. Win32 calls run inside lambdas whose true or false
// result as_status turns into an NTSTATUS. Query helpers set the byte count themselves once they
// have data; for changes it stays 0.
LARGE_INTEGER from_filetime(const FILETIME& time) {
  LARGE_INTEGER value{};
  value.QuadPart = static_cast<LONGLONG>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return value;
}

// Splits the 64-bit time into halves: 0x0000000100000002 becomes high 1 and low 2. Going through
// an unsigned type keeps the shift free of sign extension.
FILETIME to_filetime(const LARGE_INTEGER& value) {
  const auto bits = static_cast<std::uint64_t>(value.QuadPart);
  return FILETIME{static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32)};
}

// The answer is built in a local structure and copied at the end, so a failed query leaves the
// caller's buffer untouched. A buffer longer than the structure is accepted, and Information tells
// how much of it was written.
NTSTATUS query_basic(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length) {
  if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  BY_HANDLE_FILE_INFORMATION by_handle{};
  const NTSTATUS status = as_status([&] { return GetFileInformationByHandle(file, &by_handle) != FALSE; });
  if (!NT_SUCCESS(status)) return status;
  FILE_BASIC_INFORMATION basic{};
  basic.CreationTime = from_filetime(by_handle.ftCreationTime);
  basic.LastAccessTime = from_filetime(by_handle.ftLastAccessTime);
  basic.LastWriteTime = from_filetime(by_handle.ftLastWriteTime);
  // The Win32 structure has no change time, so the last write time stands in for it.
  basic.ChangeTime = basic.LastWriteTime;
  basic.FileAttributes = by_handle.dwFileAttributes;
  std::memcpy(information, &basic, sizeof(basic));
  io_status->Information = sizeof(basic);
  return STATUS_SUCCESS;
}

NTSTATUS query_standard(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length) {
  if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  BY_HANDLE_FILE_INFORMATION by_handle{};
  const NTSTATUS status = as_status([&] { return GetFileInformationByHandle(file, &by_handle) != FALSE; });
  if (!NT_SUCCESS(status)) return status;
  FILE_STANDARD_INFORMATION standard{};
  standard.EndOfFile.QuadPart =
      static_cast<LONGLONG>((static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow);
  // Derived from the length by rounding up to 4096 bytes, not read from the disk: 0 stays 0, 1
  // gives 4096, 4096 stays 4096 and 4097 gives 8192.
  standard.AllocationSize.QuadPart = (standard.EndOfFile.QuadPart + 4095) / 4096 * 4096;
  standard.NumberOfLinks = by_handle.nNumberOfLinks;
  standard.Directory = (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::memcpy(information, &standard, sizeof(standard));
  io_status->Information = sizeof(standard);
  return STATUS_SUCCESS;
}

// Applies the times first and the attributes second, as separate steps: if the attributes fail,
// the new times remain. An all-zero structure changes nothing and succeeds.
NTSTATUS set_basic(HANDLE file, PVOID information, ULONG length) {
  if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  FILE_BASIC_INFORMATION basic{};
  std::memcpy(&basic, information, sizeof(basic));
  // 0 and -1 both mean that the time is to be left alone. Such a time is passed on as a null
  // pointer, and SetFileTime is skipped when none of the three is given.
  auto given = [](const LARGE_INTEGER& t) { return t.QuadPart != 0 && t.QuadPart != -1; };
  const FILETIME creation = to_filetime(basic.CreationTime);
  const FILETIME access = to_filetime(basic.LastAccessTime);
  const FILETIME write = to_filetime(basic.LastWriteTime);
  if (given(basic.CreationTime) || given(basic.LastAccessTime) || given(basic.LastWriteTime)) {
    const NTSTATUS status = as_status([&] {
      return SetFileTime(file, given(basic.CreationTime) ? &creation : nullptr,
                         given(basic.LastAccessTime) ? &access : nullptr,
                         given(basic.LastWriteTime) ? &write : nullptr) != FALSE;
    });
    if (!NT_SUCCESS(status)) return status;
  }
  // Zero means no attribute change; clearing all attributes takes FILE_ATTRIBUTE_NORMAL instead.
  if (basic.FileAttributes == 0) return STATUS_SUCCESS;
  return as_status([&] {
    // SetFileAttributesW takes a path, so the handle is turned into one. The first call, with no
    // buffer, returns the size needed including the terminator; the second fills the buffer.
    DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_DOS);
    if (size == 0) return false;
    std::vector<WCHAR> path(size);
    if (GetFinalPathNameByHandleW(file, path.data(), size, VOLUME_NAME_DOS) == 0) return false;
    return SetFileAttributesW(path.data(), basic.FileAttributes) != FALSE;
  });
}

NTSTATUS set_position(HANDLE file, PVOID information, ULONG length) {
  if (length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  FILE_POSITION_INFORMATION position{};
  std::memcpy(&position, information, sizeof(position));
  // The offset is absolute from the start of the file, so a negative one is refused before the
  // file pointer is touched.
  if (position.CurrentByteOffset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
  return as_status([&] { return SetFilePointerEx(file, position.CurrentByteOffset, nullptr, FILE_BEGIN) != FALSE; });
}

// Writes the length field and then as much of the name as fits, without a terminator. The path has
// no volume part because of VOLUME_NAME_NONE.
NTSTATUS query_name(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length) {
  constexpr ULONG header = offsetof(FILE_NAME_INFORMATION, FileName);
  if (length < header) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_ACCESS_VIOLATION;
  std::wstring name;
  const NTSTATUS status = as_status([&] {
    DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_NONE);
    if (size == 0) return false;
    std::vector<WCHAR> buffer(size);
    size = GetFinalPathNameByHandleW(file, buffer.data(), size, VOLUME_NAME_NONE);
    // On success the second call returns the length without the terminator, so it must be below
    // the buffer size. An equal or larger value means the path grew between the two calls and the
    // buffer does not hold it.
    if (size == 0 || size >= buffer.size()) return false;
    name.assign(buffer.data(), size);
    return true;
  });
  if (!NT_SUCCESS(status)) return status;
  auto* info = static_cast<FILE_NAME_INFORMATION*>(information);
  const std::size_t name_bytes = name.size() * sizeof(WCHAR);
  // The space after the header is rounded down to whole characters so that none is cut in half:
  // with a two-byte WCHAR, 5 bytes of space hold 4 bytes of name.
  const std::size_t room = std::min<std::size_t>(name_bytes, (length - header) / sizeof(WCHAR) * sizeof(WCHAR));
  // The full length is stored even when the name is cut, so a caller that gets
  // STATUS_BUFFER_OVERFLOW can work out the buffer size for a second try.
  info->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(static_cast<BYTE*>(information) + header, name.data(), room);
  io_status->Information = header + room;
  return room < name_bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Accepts either a full path with the NT prefix or a bare file name, and rebuilds the request as
// the Win32 rename structure, whose name has no prefix.
NTSTATUS set_rename(HANDLE file, PVOID information, ULONG length) {
  constexpr ULONG header = offsetof(FILE_RENAME_INFORMATION, FileName);
  if (length < header) return STATUS_INFO_LENGTH_MISMATCH;
  const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(information);
  // FileNameLength is in bytes and comes from the caller, so it must be non-zero, a whole number
  // of characters and within the buffer. The sum is made in size_t because a length near the ULONG
  // maximum would wrap in 32 bits and pass the test.
  if (info->FileNameLength % sizeof(WCHAR) != 0 || info->FileNameLength == 0 ||
      length < std::size_t{header} + info->FileNameLength)
    return STATUS_INVALID_PARAMETER;
  if (info->RootDirectory != nullptr) return STATUS_NOT_SUPPORTED;
  std::wstring name(reinterpret_cast<const WCHAR*>(static_cast<const BYTE*>(information) + header),
                    info->FileNameLength / sizeof(WCHAR));
  constexpr std::wstring_view nt_prefix = L"\\??\\";
  if (name.starts_with(nt_prefix)) {
    name.erase(0, nt_prefix.size());
  } else if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  const DWORD name_bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  // Room is kept for a terminator, which FileNameLength does not count: with a two-byte WCHAR,
  // "b.txt" has a length of 10 and takes 12 bytes. The terminator is copied along with the name,
  // as c_str() guarantees one.
  std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(WCHAR));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->u.ReplaceIfExists = info->u.ReplaceIfExists;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = name_bytes;
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.c_str(), name_bytes + sizeof(WCHAR));
  return as_status([&] {
    return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != FALSE;
  });
}

// Marks or unmarks the file for deletion when its handle closes. As on Windows, a
// read-only file can't be marked (STATUS_CANNOT_DELETE) unless the caller asks to
// ignore the attribute; the file is then deleted with its attribute unchanged.
NTSTATUS set_delete(HANDLE file, bool remove, bool ignore_read_only) {
  using namespace kvn::platform;
  // The handle table entry is needed for the access rights and the descriptor. Holding the object
  // also keeps it alive until the function ends.
  auto object = handle_table::instance().get_as<file_object>(file);
  if (!object) return STATUS_INVALID_HANDLE;
  // Just the marking of a non-directory opened with DELETE access needs the read-only test.
  // Unmarking, directories, handles without that right and files whose fstat fails go on to the
  // Win32 call below, which decides the outcome.
  if (remove && (object->access() & DELETE) && !object->is_directory()) {
    struct stat st {};
    if (::fstat(object->fd(), &st) == 0 && detail::is_read_only(st)) {
      if (!ignore_read_only) return STATUS_CANNOT_DELETE;
      // Nothing outside the machine is ever deleted.
      const std::string host = object->host_path();
      if (host.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      path_mapper& mapper = path_mapper::current();
      mapped_path mapped;
      // The host path is translated to a Windows path and mapped back; it must map successfully
      // and to a place that is not read-only before the file may be marked.
      if (mapper.map(mapper.to_windows(host), mapped) != ERROR_SUCCESS || mapped.read_only) return STATUS_ACCESS_DENIED;
      // Marks the object directly, without the Win32 disposition call, so the file keeps its
      // read-only attribute until the handle closes.
      object->set_delete_on_close(true);
      return STATUS_SUCCESS;
    }
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return as_status([&] {
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
  });
}

// The older form has no flag for ignoring the attribute, so a read-only file opened with DELETE
// access gives STATUS_CANNOT_DELETE. A zero DeleteFile takes an earlier mark back.
NTSTATUS set_disposition(HANDLE file, PVOID information, ULONG length) {
  if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  return set_delete(file, static_cast<const FILE_DISPOSITION_INFORMATION*>(information)->DeleteFile != 0, false);
}

NTSTATUS set_disposition_ex(HANDLE file, PVOID information, ULONG length) {
  if (length < sizeof(FILE_DISPOSITION_INFORMATION_EX)) return STATUS_INFO_LENGTH_MISMATCH;
  constexpr ULONG known = FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS |
                          FILE_DISPOSITION_FORCE_IMAGE_SECTION_CHECK | FILE_DISPOSITION_ON_CLOSE |
                          FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE;
  const ULONG flags = static_cast<const FILE_DISPOSITION_INFORMATION_EX*>(information)->Flags;
  // One unknown bit rejects the whole request before anything changes. Of the known flags, just
  // DELETE and IGNORE_READONLY_ATTRIBUTE affect the call below; without DELETE an existing mark is
  // removed.
  if (flags & ~known) return STATUS_INVALID_PARAMETER;
  // The name goes when this handle closes, whether or not others are open: the
  // POSIX semantics, which is how every deletion works here.
  return set_delete(file, (flags & FILE_DISPOSITION_DELETE) != 0,
                    (flags & FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE) != 0);
}

// Stores the status without touching Information, which the helper has already set by the time
// this runs. The block must not be null.
NTSTATUS finish(PIO_STATUS_BLOCK io_status, NTSTATUS status) {
  io_status->u.Status = status;
  return status;
}

}  // namespace

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
  // With no block to record the status in, it can only be returned.
  if (io_status == nullptr) return STATUS_ACCESS_VIOLATION;
  // Cleared before anything can fail, so an error reports 0 bytes unless a helper has written
  // data.
  io_status->Information = 0;
  if (information == nullptr && length != 0) return finish(io_status, STATUS_ACCESS_VIOLATION);
  switch (information_class) {
    case FileBasicInformation: return finish(io_status, query_basic(file, io_status, information, length));
    case FileStandardInformation: return finish(io_status, query_standard(file, io_status, information, length));
    case FileNameInformation: return finish(io_status, query_name(file, io_status, information, length));
    default: return finish(io_status, STATUS_INVALID_INFO_CLASS);
  }
}

// Makes the same checks in the same order as the query function. The set helpers don't receive the
// status block, so Information stays 0 even on success.
NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
  if (io_status == nullptr) return STATUS_ACCESS_VIOLATION;
  io_status->Information = 0;
  if (information == nullptr && length != 0) return finish(io_status, STATUS_ACCESS_VIOLATION);
  switch (information_class) {
    case FileBasicInformation: return finish(io_status, set_basic(file, information, length));
    case FileRenameInformation: return finish(io_status, set_rename(file, information, length));
    case FilePositionInformation: return finish(io_status, set_position(file, information, length));
    case FileDispositionInformation: return finish(io_status, set_disposition(file, information, length));
    case FileDispositionInformationEx: return finish(io_status, set_disposition_ex(file, information, length));
    default: return finish(io_status, STATUS_INVALID_INFO_CLASS);
  }
}
