/*
 * Carries the Win32 I/O calls from a handle to the object behind it. Each call looks the handle up
 * in the handle table as an io_object, fails with ERROR_INVALID_HANDLE when there is none, and
 * hands the work to a virtual method. The Win32 code that comes back becomes the BOOL and last
 * error. Result and cancel requests are offered to the directory-change code first and reach the
 * object only when that declines them.
 */
#include "platform/files/io_object.h"

#include "platform/base/errors.h"
#include "platform/files/directory_changes.h"

namespace kvn::platform {

DWORD io_object::overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, bool) {
  // Only the pending mark is tested, and `wait` is ignored: this default never blocks.
  if (overlapped->Internal == STATUS_PENDING) return ERROR_IO_INCOMPLETE;
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  return ERROR_SUCCESS;
}

DWORD io_object::cancel(OVERLAPPED*) { return ERROR_NOT_FOUND; }

namespace {

// Completes a call: TRUE on success, FALSE with the last error otherwise.
BOOL finish(DWORD code) {
  // Success leaves the last error as it was. ERROR_IO_PENDING takes the failure path, so a started
  // overlapped transfer gives FALSE with that code.
  if (code == ERROR_SUCCESS) return TRUE;
  SetLastError(code);
  return FALSE;
}

}  // namespace

}  // namespace kvn::platform

using kvn::platform::handle_table;
using kvn::platform::io_object;

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  // A null buffer is accepted for a transfer of zero bytes.
  if (!buffer && bytes_to_read) return kvn::platform::fail_with(ERROR_NOACCESS, FALSE);
  DWORD done = 0;
  const kvn::platform::io_call_through through(file);
  DWORD code = object->read(buffer, bytes_to_read, &done, overlapped);
  // A count is reported only for a finished transfer: with ERROR_IO_PENDING the caller reads 0
  // here and gets the real count from GetOverlappedResult.
  if (bytes_read) *bytes_read = code == ERROR_SUCCESS ? done : 0;
  return kvn::platform::finish(code);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!buffer && bytes_to_write) return kvn::platform::fail_with(ERROR_NOACCESS, FALSE);
  DWORD done = 0;
  const kvn::platform::io_call_through through(file);
  DWORD code = object->write(buffer, bytes_to_write, &done, overlapped);
  if (bytes_written) *bytes_written = code == ERROR_SUCCESS ? done : 0;
  return kvn::platform::finish(code);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  const kvn::platform::io_call_through through(file);
  return kvn::platform::finish(object->flush());
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!overlapped) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // True means the request was a directory watch's and `code` holds its outcome.
  if (DWORD code; kvn::platform::detail::directory_changes_result(object.get(), overlapped, transferred, wait, code))
    return kvn::platform::finish(code);
  return kvn::platform::finish(object->overlapped_result(overlapped, transferred, wait != FALSE));
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (DWORD code; kvn::platform::detail::directory_changes_cancel(object.get(), overlapped, code))
    return kvn::platform::finish(code);
  return kvn::platform::finish(object->cancel(overlapped));
}

BOOL CancelIo(HANDLE file) {
  // Null stands for every transfer on the handle, not one OVERLAPPED.
  BOOL ok = CancelIoEx(file, nullptr);
  // CancelIo succeeds when nothing was pending.
  if (!ok && GetLastError() == ERROR_NOT_FOUND) return TRUE;
  return ok;
}

DWORD GetFileType(HANDLE file) {
  auto object = handle_table::instance().get_as<io_object>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  // Cleared so that a caller can tell an answer from a failed lookup, which returns
  // FILE_TYPE_UNKNOWN with an error set.
  SetLastError(ERROR_SUCCESS);
  return object->file_type();
}
