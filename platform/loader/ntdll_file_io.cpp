// The native open, transfer and control functions, over the layer's Win32 file
// functions and file objects.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/loader/detail/file_status.h"
#include "platform/loader/ntdll_file.h"
#include "platform/sync/event.h"

namespace {

using kvn::platform::detail::status_from_file_error;

// Keeps the caller's last error across the Win32 calls a native function makes.
class last_error_kept {
 public:
  last_error_kept() : saved_(GetLastError()) {}
  ~last_error_kept() { SetLastError(saved_); }
  last_error_kept(const last_error_kept&) = delete;
  last_error_kept& operator=(const last_error_kept&) = delete;

 private:
  DWORD saved_;
};

bool starts_with_folded(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    wchar_t a = text[i], b = prefix[i];
    if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - 32);
    if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The Win32 spelling of a native name of the DOS devices namespace. Native names are
// taken as they are, never normalised, so components that a Win32 path would
// resolve ("." and "..") and characters no file name holds are refused here.
NTSTATUS win32_name(const UNICODE_STRING* name, std::wstring& out) {
  if (name == nullptr || name->Length == 0) return STATUS_OBJECT_NAME_INVALID;
  if (name->Length % sizeof(WCHAR) != 0 || name->Length > name->MaximumLength || name->Buffer == nullptr)
    return STATUS_INVALID_PARAMETER;
  const std::wstring_view text(name->Buffer, name->Length / sizeof(WCHAR));
  if (text.front() != L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::wstring_view rest;
  for (std::wstring_view prefix : {L"\\??\\", L"\\DosDevices\\", L"\\GLOBAL??\\"}) {
    if (starts_with_folded(text, prefix)) {
      rest = text.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(L'\\', start);
    if (end == std::wstring_view::npos) end = rest.size();
    const std::wstring_view component = rest.substr(start, end - start);
    // Only the last component may be empty (a folder's trailing separator).
    if ((component.empty() && end != rest.size()) || component == L"." || component == L"..")
      return STATUS_OBJECT_NAME_INVALID;
    if (component.find_first_of(std::wstring_view(L"/\0", 2)) != std::wstring_view::npos)
      return STATUS_OBJECT_NAME_INVALID;
    start = end + 1;
  }
  if (rest.size() == 2 && rest[1] == L':') return STATUS_OBJECT_NAME_INVALID;  // a volume itself is no file
  const bool drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
  // Drive paths and UNC paths keep their spelling ("\\?\"); device names ("pipe\x")
  // go to the device namespace ("\\.\").
  out = (drive || starts_with_folded(rest, L"UNC\\") ? L"\\\\?\\" : L"\\\\.\\") + std::wstring(rest);
  return STATUS_SUCCESS;
}

DWORD win32_disposition(ULONG disposition) {
  switch (disposition) {
    case FILE_SUPERSEDE: return CREATE_ALWAYS;
    case FILE_OPEN: return OPEN_EXISTING;
    case FILE_CREATE: return CREATE_NEW;
    case FILE_OPEN_IF: return OPEN_ALWAYS;
    case FILE_OVERWRITE: return TRUNCATE_EXISTING;
    default: return CREATE_ALWAYS;  // FILE_OVERWRITE_IF
  }
}

DWORD win32_flags(ULONG options, ULONG file_attributes) {
  DWORD flags = file_attributes & 0x7FB7;  // the attributes a create may set
  // A handle may name a folder unless the caller asked for a file only; which
  // one it names is checked after the open.
  flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (options & FILE_WRITE_THROUGH) flags |= FILE_FLAG_WRITE_THROUGH;
  if (options & FILE_NO_INTERMEDIATE_BUFFERING) flags |= FILE_FLAG_NO_BUFFERING;
  if (options & FILE_SEQUENTIAL_ONLY) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  if (options & FILE_RANDOM_ACCESS) flags |= FILE_FLAG_RANDOM_ACCESS;
  if (options & FILE_DELETE_ON_CLOSE) flags |= FILE_FLAG_DELETE_ON_CLOSE;
  if (options & FILE_OPEN_REPARSE_POINT) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (!(options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))) flags |= FILE_FLAG_OVERLAPPED;
  return flags;
}

// The status of a failed CreateFileW, told apart where the native call says more
// than the Win32 code: a read-only file asked to go on close, a folder asked as a file.
NTSTATUS open_failure(DWORD error, const std::wstring& path, ULONG options) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
      if (folder && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
      if (!folder && (options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
      if (!folder && (attributes & FILE_ATTRIBUTE_READONLY) && (options & FILE_DELETE_ON_CLOSE))
        return STATUS_CANNOT_DELETE;
    }
  }
  return status_from_file_error(error);
}

NTSTATUS create_file(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                     ULONG file_attributes, ULONG share, ULONG disposition, ULONG options, PVOID ea_buffer,
                     ULONG ea_length) {
  using namespace kvn::platform;
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  constexpr ULONG sync_options = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
  if (disposition > FILE_OVERWRITE_IF || (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) ||
      (options & 0xFF000000u) || (options & sync_options) == sync_options ||
      ((options & sync_options) && !(access & SYNCHRONIZE)) ||
      ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) ||
      ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) ||
      ((options & FILE_DIRECTORY_FILE) &&
       disposition != FILE_OPEN && disposition != FILE_CREATE && disposition != FILE_OPEN_IF))
    return STATUS_INVALID_PARAMETER;
  if (ea_buffer != nullptr && ea_length != 0) return STATUS_NOT_SUPPORTED;
  if (attributes->RootDirectory != nullptr) return STATUS_NOT_SUPPORTED;
  std::wstring path;
  if (NTSTATUS status = win32_name(attributes->ObjectName, path); !NT_SUCCESS(status)) return status;

  bool created = false;
  DWORD win32_disp = win32_disposition(disposition);
  if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_OPEN) {
    // A folder is made first, then opened as any existing one.
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      created = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return status_from_file_error(GetLastError());
    } else if (disposition == FILE_CREATE) {
      io_status->Information = FILE_EXISTS;
      return STATUS_OBJECT_NAME_COLLISION;
    }
    win32_disp = OPEN_EXISTING;
  }
  SetLastError(ERROR_SUCCESS);
  HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, win32_disp, win32_flags(options, file_attributes),
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) io_status->Information = FILE_EXISTS;
    if (error == ERROR_FILE_NOT_FOUND) io_status->Information = FILE_DOES_NOT_EXIST;
    return open_failure(error, path, options);
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS || win32_disp == OPEN_EXISTING ||
                       win32_disp == TRUNCATE_EXISTING;
  if (auto object = handle_table::instance().get_as<file_object>(handle)) {
    const bool folder = object->is_directory();
    if ((folder && (options & FILE_NON_DIRECTORY_FILE)) || (!folder && (options & FILE_DIRECTORY_FILE))) {
      CloseHandle(handle);
      return folder ? STATUS_FILE_IS_A_DIRECTORY : STATUS_NOT_A_DIRECTORY;
    }
  }
  if (created || !existed)
    io_status->Information = FILE_CREATED;
  else if (disposition == FILE_SUPERSEDE)
    io_status->Information = FILE_SUPERSEDED;
  else if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF)
    io_status->Information = FILE_OVERWRITTEN;
  else
    io_status->Information = FILE_OPENED;
  *file = handle;
  return STATUS_SUCCESS;
}

NTSTATUS finish(PIO_STATUS_BLOCK io_status, NTSTATUS status) {
  io_status->u.Status = status;
  return status;
}

// Common checks of the transfer and control calls: 0 when the call may go on.
NTSTATUS check_io_call(PIO_STATUS_BLOCK io_status, HANDLE event, PIO_APC_ROUTINE apc) {
  if (io_status == nullptr) return STATUS_ACCESS_VIOLATION;
  if (apc != nullptr) return STATUS_NOT_SUPPORTED;
  if (event != nullptr && !ResetEvent(event)) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}

NTSTATUS transfer(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PIO_STATUS_BLOCK io_status, void* buffer,
                  ULONG length, PLARGE_INTEGER offset, bool write) {
  using namespace kvn::platform;
  last_error_kept kept;
  if (NTSTATUS status = check_io_call(io_status, event, apc); !NT_SUCCESS(status)) return status;
  io_status->Information = 0;
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return finish(io_status, handle_table::instance().get(file) ? STATUS_OBJECT_TYPE_MISMATCH
                                                                            : STATUS_INVALID_HANDLE);
  if (buffer == nullptr && length != 0) return finish(io_status, STATUS_ACCESS_VIOLATION);
  DWORD done = 0;
  DWORD code;
  const io_call_through through(file);
  auto as_file = std::dynamic_pointer_cast<file_object>(object);
  const bool use_pointer = offset == nullptr || (offset->u.HighPart == -1 && offset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
  if (as_file && !use_pointer) {
    OVERLAPPED at{};
    const bool to_end = write && offset->u.HighPart == -1 && offset->u.LowPart == FILE_WRITE_TO_END_OF_FILE;
    if (offset->QuadPart < 0 && !to_end) return finish(io_status, STATUS_INVALID_PARAMETER);
    at.u.s.Offset = offset->u.LowPart;
    at.u.s.OffsetHigh = static_cast<DWORD>(offset->u.HighPart);
    code = write ? object->write(buffer, length, &done, &at) : object->read(buffer, length, &done, &at);
  } else {
    // An asynchronous handle has no file pointer to transfer at.
    if (as_file && (as_file->flags() & FILE_FLAG_OVERLAPPED)) return finish(io_status, STATUS_INVALID_PARAMETER);
    code = write ? object->write(buffer, length, &done, nullptr) : object->read(buffer, length, &done, nullptr);
  }
  NTSTATUS status = status_from_file_error(code);
  if (code == ERROR_SUCCESS && !write && done == 0 && length != 0 && as_file) status = STATUS_END_OF_FILE;
  const bool ran = code == ERROR_SUCCESS || code == ERROR_HANDLE_EOF;
  io_status->Information = ran ? done : 0;
  if (ran && event != nullptr) SetEvent(event);
  return finish(io_status, status);
}

// The answer of a control request that completed in the call.
NTSTATUS control_answer(HANDLE event, PIO_STATUS_BLOCK io_status, NTSTATUS status) {
  io_status->Information = 0;
  if (NT_SUCCESS(status) && event != nullptr) SetEvent(event);
  return finish(io_status, status);
}

}  // namespace

NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER, ULONG file_attributes, ULONG share, ULONG disposition, ULONG options,
                      PVOID ea_buffer, ULONG ea_length) {
  if (file == nullptr || io_status == nullptr) return STATUS_ACCESS_VIOLATION;
  last_error_kept kept;
  io_status->Information = 0;
  return finish(io_status, create_file(file, access, attributes, io_status, file_attributes, share, disposition,
                                       options, ea_buffer, ea_length));
}

NTSTATUS NtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                    ULONG share, ULONG options) {
  return NtCreateFile(file, access, attributes, io_status, nullptr, 0, share, FILE_OPEN, options, nullptr, 0);
}

NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK io_status, PVOID buffer,
                    ULONG length, PLARGE_INTEGER offset, PULONG) {
  return transfer(file, event, apc, io_status, buffer, length, offset, false);
}

NTSTATUS NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK io_status, PVOID buffer,
                     ULONG length, PLARGE_INTEGER offset, PULONG) {
  return transfer(file, event, apc, io_status, buffer, length, offset, true);
}

NTSTATUS NtFsControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK io_status,
                         ULONG code, PVOID, ULONG, PVOID, ULONG) {
  using namespace kvn::platform;
  last_error_kept kept;
  if (NTSTATUS status = check_io_call(io_status, event, apc); !NT_SUCCESS(status)) return status;
  auto object = handle_table::instance().get(file);
  if (!object) return control_answer(event, io_status, STATUS_INVALID_HANDLE);
  if (!std::dynamic_pointer_cast<io_object>(object)) return control_answer(event, io_status, STATUS_OBJECT_TYPE_MISMATCH);
  if (!std::dynamic_pointer_cast<file_object>(object)) return control_answer(event, io_status, STATUS_INVALID_DEVICE_REQUEST);
  return control_answer(event, io_status,
                        code == FSCTL_OPLOCK_BREAK_NOTIFY ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK io_status,
                               ULONG, PVOID, ULONG, PVOID, ULONG) {
  using namespace kvn::platform;
  last_error_kept kept;
  if (NTSTATUS status = check_io_call(io_status, event, apc); !NT_SUCCESS(status)) return status;
  auto object = handle_table::instance().get(file);
  if (!object) return control_answer(event, io_status, STATUS_INVALID_HANDLE);
  if (!std::dynamic_pointer_cast<io_object>(object)) return control_answer(event, io_status, STATUS_OBJECT_TYPE_MISMATCH);
  return control_answer(event, io_status, STATUS_INVALID_DEVICE_REQUEST);
}
